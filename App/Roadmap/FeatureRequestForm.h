#pragma once

#include "App/Roadmap/FeedbackForm.h"

// The sheet in which the user proposes one feature; a proposal the service merges into an
// existing request counts as a vote for it (the note says so).
class FeatureRequestForm : public FeedbackForm {
    Q_OBJECT
public:
    explicit FeatureRequestForm(RoadmapViewModel& vm, QWidget* parent = nullptr);

protected:
    bool isSubmitting() const override;
    std::optional<QString> submitError() const override;
    void submit(std::function<void(bool)> done) override;
};
