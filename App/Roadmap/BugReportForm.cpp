/*
 * Adds a severity selector and a log switch to the form provided by FeedbackForm, handing both to
 * build() along with the texts. The state of a submission lives in the RoadmapViewModel: the
 * overrides read it from there, and bugFormChanged triggers sync. submit collects the current
 * inputs and passes them to the model with the completion callback.
 */
#include "App/Roadmap/BugReportForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Roadmap/RoadmapStyle.h"
#include "App/Roadmap/RoadmapViewModel.h"

using namespace KestruneCore;

BugReportForm::BugReportForm(RoadmapViewModel& vm, QWidget* parent)
    : FeedbackForm(vm, parent), severity_(new QButtonGroup(this)), attachLog_(new QCheckBox) {
    auto* segments = new QWidget;
    auto* sl = new QHBoxLayout(segments);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(0);
    for (BugSeverity s : kAllBugSeverities) {
        auto* b = new QToolButton;
        b->setText(QString::fromStdString(displayName(s)));
        b->setCheckable(true);
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button's id is the enum value, which lets severity() cast the checked id back and
        // setSeverity find the button.
        severity_->addButton(b, static_cast<int>(s));
        sl->addWidget(b);
    }
    severity_->setExclusive(true);
    // An initial choice is needed because checkedId() is -1 with nothing checked, which is no
    // severity; the exclusive group then keeps one button checked.
    setSeverity(BugSeverity::broken);

    auto* toggleRow = new QWidget;
    auto* tl = new QHBoxLayout(toggleRow);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setAlignment(Qt::AlignTop);
    attachLog_->setChecked(true);
    tl->addWidget(attachLog_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* toggleTitle = new QLabel(tr("Attach diagnostic log"));
    auto* toggleNote = new QLabel(
        tr("Last ~5 000 lines of Velmora's debug log, with file paths, IPs, and emails redacted."));
    toggleNote->setWordWrap(true);
    styleText(toggleNote, 11, QFont::Normal, secondaryTextColor());
    texts->addWidget(toggleTitle);
    texts->addWidget(toggleNote);
    tl->addLayout(texts, 1);

    build({tr("Report a Bug"), tr("Description"), tr("Brief summary, e.g. \"Format fails on USB > 64 GB\""),
           tr("Send Report"), 120, 220},
          {field(tr("Severity"), segments)}, {toggleRow});
    connect(&vm_, &RoadmapViewModel::bugFormChanged, this, &BugReportForm::sync);
}

BugSeverity BugReportForm::severity() const {
    return static_cast<BugSeverity>(severity_->checkedId());
}

// A value without a button leaves the selection as it was.
void BugReportForm::setSeverity(BugSeverity severity) {
    if (auto* b = severity_->button(static_cast<int>(severity)))
        b->setChecked(true);
}

bool BugReportForm::isSubmitting() const {
    return vm_.isSubmittingBug();
}

std::optional<QString> BugReportForm::submitError() const {
    return vm_.bugSubmitError();
}

// The inputs are read at the moment of the call, so later edits do not affect this report.
void BugReportForm::submit(std::function<void(bool)> done) {
    vm_.submitBug(severity(), titleField()->text(), bodyField()->toPlainText(), replyField()->text(),
                  attachLog_->isChecked(), std::move(done));
}
