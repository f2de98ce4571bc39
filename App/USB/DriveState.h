#pragma once

#include <memory>
#include <optional>
#include <string>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"
#include "KestruneCore/Models/USB/FormatHelperProtocol.h"
#include "KestruneCore/Models/USB/HealthCheckResult.h"
#include "KestruneCore/Models/USB/SpeedTestResult.h"

// The job state of one drive: for each of the four jobs its running flag, its last result and
// the text of its last failure. A report can hold tens of thousands of findings, so it is shared
// rather than copied with every change of the state.
struct DriveState {
    bool isRunningSpeedTest = false;
    std::optional<KestruneCore::SpeedTestResult> speedResult;
    std::optional<std::string> speedError;
    bool isLinting = false;
    std::shared_ptr<const KestruneCore::CompatibilityReport> compatReport;
    std::optional<std::string> compatError;
    // A fix that could not be applied; it stays until the audit after it has ended, so the user
    // sees why the finding is still listed.
    std::optional<std::string> fixError;
    bool isHealthChecking = false;
    std::optional<KestruneCore::HealthCheckResult> healthResult;
    std::optional<std::string> healthError;
    bool isFormatting = false;
    std::optional<KestruneCore::FormatResult> formatResult;
    std::optional<std::string> formatError;
    bool isHidden = false;
};
