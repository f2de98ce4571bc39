#pragma once

#include <optional>
#include <string>

#include "App/USB/USBCard.h"
#include "KestruneCore/Models/USB/HealthCheckResult.h"

// The health check of the selected drive in either mode: the two run buttons, the progress
// with Cancel, or the verdict with its summary.
class USBHealthCard : public USBCard {
    Q_OBJECT
public:
    struct Inputs {
        bool isRunning = false;
        std::optional<KestruneCore::HealthCheckResult> result;
        std::optional<std::string> error;
        bool canRun = false;
        bool operator==(const Inputs&) const = default;
    };
    explicit USBHealthCard(QWidget* parent = nullptr);
    void setInputs(const Inputs& inputs);

    // "Verified 31.14 GB of 32 GB — 0 errors · 812s".
    static std::string summary(const KestruneCore::HealthCheckResult& result);

signals:
    void runRequested(KestruneCore::HealthMode mode);
    void cancelRequested();

private:
    void addRunButtons(bool enabled);
    std::optional<Inputs> shown_;
};
