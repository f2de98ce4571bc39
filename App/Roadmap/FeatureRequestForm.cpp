/*
 * Fits the shared feedback sheet to feature requests: its wording and a note go to build(), and
 * the hooks that the base class calls read the view model's feature submission state or start a
 * submission.
 */
#include "App/Roadmap/FeatureRequestForm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"

FeatureRequestForm::FeatureRequestForm(RoadmapViewModel& vm, QWidget* parent) : FeedbackForm(vm, parent) {
    auto* note = new QLabel(QString::fromUtf8(
        "If someone already filed the same idea, the backend will merge yours into theirs and bump the vote "
        "count \u2014 feel free to re-submit when in doubt."));
    note->setWordWrap(true);
    styleText(note, 11, QFont::Normal, secondaryTextColor());
    // build() ends in sync(), which calls isSubmitting() and submitError(); run from this
    // constructor, those calls reach the overrides below.
    build({tr("Request a Feature"), tr("Why / what"),
           tr("Brief summary, e.g. \"Export scan results as CSV\""), tr("Submit"), 100, 200},
          {note}, {});
    // Covers changes after construction, such as a submission starting or failing.
    connect(&vm_, &RoadmapViewModel::featureFormChanged, this, &FeatureRequestForm::sync);
}

bool FeatureRequestForm::isSubmitting() const {
    return vm_.isSubmittingFeature();
}

std::optional<QString> FeatureRequestForm::submitError() const {
    return vm_.featureSubmitError();
}

void FeatureRequestForm::submit(std::function<void(bool)> done) {
    vm_.submitFeature(titleField()->text(), bodyField()->toPlainText(), replyField()->text(),
                      std::move(done));
}
