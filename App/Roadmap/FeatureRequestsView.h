#pragma once

#include "App/Roadmap/FeedbackListView.h"

// The "Feature Requests" section: the public board with each request's votes and status, the
// status filter and the feature request form. Votes are cast only by proposing the same idea.
class FeatureRequestsView : public FeedbackListView {
    Q_OBJECT
public:
    explicit FeatureRequestsView(RoadmapViewModel& vm, QWidget* parent = nullptr);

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
