#pragma once

#include <string>

#include "App/Roadmap/FeedbackListView.h"
#include "KestruneSupport/Date.h"

// The "Bug Reports" section: the service's list of bug reports with severity and status badges
// and a relative date, the status filter and the bug report form.
class BugReportsView : public FeedbackListView {
    Q_OBJECT
public:
    explicit BugReportsView(RoadmapViewModel& vm, QWidget* parent = nullptr);

    // The server's time stamp relative to `now`: an internet date-time with or without
    // fractional seconds; anything else counts as now.
    static std::string prettyDate(const std::string& createdAt, KestruneSupport::Date now);

protected:
    void refresh() override;
    void applyFilterIndex(int index) override;
    int filterIndex() const override;
    bool loading() const override;
    std::optional<QString> errorMessage() const override;
    bool isEmpty() const override;
    std::optional<QString> successMessage() const override;
    void clearSuccess() override;
    void addRows(QVBoxLayout* rows) override;
    FeedbackForm* makeForm() override;
};
