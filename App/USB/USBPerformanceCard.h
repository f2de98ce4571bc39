#pragma once

#include <optional>
#include <string>

#include "App/USB/USBCard.h"
#include "KestruneCore/Models/USB/SpeedTestResult.h"

class QPushButton;

// The speed test of the selected drive: a run button, the progress, or the four figures with a
// verdict badge and what it means in the booth.
class USBPerformanceCard : public USBCard {
    Q_OBJECT
public:
    struct Inputs {
        bool isRunning = false;
        std::optional<KestruneCore::SpeedTestResult> result;
        std::optional<std::string> error;
        bool canRun = false;
        bool operator==(const Inputs&) const = default;
    };
    explicit USBPerformanceCard(QWidget* parent = nullptr);
    void setInputs(const Inputs& inputs);

    // Below 10: one decimal ("9.9 MB/s"); from 10 on: cut to a whole number ("123 MB/s").
    static std::string formatMBs(double value);
    static std::string badgeTitle(KestruneCore::SpeedVerdict verdict);
    static std::string djTranslation(KestruneCore::SpeedVerdict verdict);
    static QColor verdictColor(KestruneCore::SpeedVerdict verdict);

signals:
    void runRequested();

private:
    std::optional<Inputs> shown_;
};
