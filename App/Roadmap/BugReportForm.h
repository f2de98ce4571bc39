#pragma once

#include <QButtonGroup>
#include <QCheckBox>

#include "App/Roadmap/FeedbackForm.h"
#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

// The sheet in which the user writes one bug report: severity, title, description, an optional
// reply address and whether to attach the redacted debug-log excerpt (on by default).
class BugReportForm : public FeedbackForm {
    Q_OBJECT
public:
    explicit BugReportForm(RoadmapViewModel& vm, QWidget* parent = nullptr);

    KestruneCore::BugSeverity severity() const;
    void setSeverity(KestruneCore::BugSeverity severity);
    QCheckBox* attachLogToggle() const { return attachLog_; }

protected:
    bool isSubmitting() const override;
    std::optional<QString> submitError() const override;
    void submit(std::function<void(bool)> done) override;

private:
    QButtonGroup* severity_;
    QCheckBox* attachLog_;
};
