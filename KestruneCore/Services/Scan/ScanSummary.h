#pragma once

#include "KestruneCore/Models/QualityGrade.h"

#include <cstdint>
#include <map>
#include <string>

namespace KestruneCore {

// The totals of one completed scan.
struct ScanSummary {
    // Every file a worker took, whatever the outcome.
    std::int64_t totalFiles = 0;
    // Files per grade, failed tracks included; grades that never occurred have no entry.
    std::map<QualityGrade, std::int64_t> graded;
    // Unreadable identities plus tracks carrying a failure reason.
    std::int64_t failed = 0;
    double elapsedSeconds = 0;
    // Finished files whose results could not be stored in the library (set by the recorder), and
    // why, in a few words ("disk full").
    std::int64_t notSaved = 0;
    std::string notSavedReason;

    bool operator==(const ScanSummary&) const = default;
};

} // namespace KestruneCore
