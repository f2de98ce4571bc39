/*
 * Runs the formatting wizard as one dialog with five stacked pages and a footer button whose
 * meaning changes per step. The constructor pins the selected drive and builds the pages; from
 * then on onAction moves forward, setStep switches the page and refresh derives the changing texts
 * and button states from the members. There is no way back to an earlier step. The run itself
 * belongs to the view model: beginFormat starts it, and two signals connected in the constructor
 * lead to the last page, which is filled from the view model's state for the pinned drive.
 */
#include "App/USB/FormatSheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"
#include "App/USB/USBCard.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;
using USBStyle::Font;

namespace {

QWidget* page(QVBoxLayout*& layout, int spacing) {
    auto* w = new QWidget;
    layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return w;
}

} // namespace

FormatSheet::FormatSheet(USBViewModel& viewModel, QWidget* parent)
    : QDialog(parent), viewModel_(viewModel), selectedPreset_(FormatPreset::pioneerModern()) {
    setObjectName(QStringLiteral("formatSheet"));
    setWindowTitle(tr("Format Drive"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(480);
    if (const auto drive = viewModel_.selectedDrive()) {
        pinned_ = USBViewModel::PinnedDrive::of(*drive);
        pinnedName_ = drive->volumeName;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    title_ = USBStyle::label(QString(), Font::title3, QColor(), true);
    title_->setObjectName(QStringLiteral("stepTitle"));
    layout->addWidget(title_);
    pages_ = new QStackedWidget;
    layout->addWidget(pages_);

    // Pages must be added in the order of Step, because setStep uses the enum value as the stack
    // index: pickPreset is 0, configure 1, confirm 2, running 3 and done 4.
    QVBoxLayout* l = nullptr;
    pages_->addWidget(page(presetRows_, 6));
    buildPresetPage();

    pages_->addWidget(page(l, 8));
    l->addWidget(USBStyle::label(tr("Volume name"), Font::callout));
    volumeName_ = new QLineEdit(QStringLiteral("DJSET1"));
    volumeName_->setObjectName(QStringLiteral("volumeName"));
    l->addWidget(volumeName_);
    presetSummary_ = USBStyle::label(QString(), Font::caption, USBStyle::secondary());
    presetSummary_->setObjectName(QStringLiteral("presetSummary"));
    l->addWidget(presetSummary_);
    warningRow_ = USBStyle::symbolLabel("exclamationmark.triangle.fill", USBStyle::orange(), QString(),
                                        Font::callout, USBStyle::orange());
    warningRow_->setObjectName(QStringLiteral("warning"));
    warningText_ = warningRow_->findChild<QLabel*>(QStringLiteral("text"));
    l->addWidget(warningRow_);
    connect(volumeName_, &QLineEdit::textChanged, this, &FormatSheet::refresh);

    pages_->addWidget(page(l, 10));
    confirmText_ = new QLabel;
    confirmText_->setObjectName(QStringLiteral("confirmText"));
    // Rich text for the bold name; the name itself is data and goes in escaped.
    confirmText_->setTextFormat(Qt::RichText);
    confirmText_->setWordWrap(true);
    l->addWidget(confirmText_);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(USBStyle::label(tr("Current name:"), Font::callout, USBStyle::secondary()));
    auto* name = USBStyle::label(QString::fromStdString(driveCurrentName()), Font::callout, QColor(), true);
    name->setObjectName(QStringLiteral("currentName"));
    QFont mono = name->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    name->setFont(mono);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent, line = accent;
    fill.setAlphaF(0.18f);
    line.setAlphaF(0.5f);
    name->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 5px; "
                                       "padding: 3px 8px; }")
                            .arg(fill.name(QColor::HexArgb), line.name(QColor::HexArgb)));
    nameRow->addWidget(name);
    nameRow->addStretch();
    l->addLayout(nameRow);
    l->addWidget(USBStyle::label(tr("Type it below to confirm:"), Font::caption, USBStyle::secondary()));
    confirmation_ = new QLineEdit;
    confirmation_->setObjectName(QStringLiteral("confirmation"));
    confirmation_->setPlaceholderText(QString::fromStdString(driveCurrentName()));
    l->addWidget(confirmation_);
    connect(confirmation_, &QLineEdit::textChanged, this, &FormatSheet::refresh);

    pages_->addWidget(page(l, 10));
    auto* running = USBStyle::busyRow(tr("Formatting + verifying\u2026"));
    running->insertStretch(0);
    running->addStretch();
    l->addLayout(running);

    pages_->addWidget(page(doneLayout_, 6));

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    auto* footer = new QHBoxLayout;
    cancel_ = new QPushButton(tr("Cancel"));
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel_);
    footer->addStretch();
    action_ = new QPushButton;
    action_->setObjectName(QStringLiteral("action"));
    // Enter in either text field triggers this button, and while it is disabled Enter does
    // nothing, so the checks in refresh hold for the keyboard as well.
    action_->setDefault(true);
    connect(action_, &QPushButton::clicked, this, &FormatSheet::onAction);
    footer->addWidget(action_);
    layout->addLayout(footer);

    // The signal carries a drive id, which has to be the pinned one for the report to count. The
    // step check drops a report that comes before the run or after the outcome is on screen.
    connect(&viewModel_, &USBViewModel::formatFinished, this, [this](const QString& id) {
        if (step_ == Step::running && pinned_ && id.toStdString() == pinned_->id)
            setStep(Step::done);
    });
    connect(&viewModel_, &USBViewModel::formatNotStarted, this,
            [this](const QString& id, const QString& reason) {
                if (step_ == Step::running && pinned_ && id.toStdString() == pinned_->id) {
                    // Stored before setStep, since the outcome page and the title read it at once.
                    notStarted_ = reason;
                    setStep(Step::done);
                }
            });
    // Triggers the first refresh, which writes to widgets of several pages and the footer. It
    // therefore has to come after the last of them is created.
    setStep(Step::pickPreset);
    USBStyle::fitToWrappedText(*this, 520);
}

// Also called after each choice: the radio marks are drawn pixmaps, not checkable state, so the
// rows are thrown away and redrawn with the filled mark on the preset whose id matches.
void FormatSheet::buildPresetPage() {
    USBStyle::clear(presetRows_);
    for (const auto& preset : FormatPreset::all()) {
        auto* row = new QPushButton;
        row->setObjectName(QStringLiteral("preset"));
        row->setProperty("presetID", QString::fromStdString(preset.id));
        row->setFlat(true);
        row->setCheckable(false);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(6, 6, 6, 6);
        h->setSpacing(10);
        auto* mark = new QLabel;
        const int size = QFontMetrics(USBStyle::font(Font::headline)).height();
        mark->setPixmap(Icons::symbol(preset.id == selectedPreset_.id ? "largecircle.fill.circle" : "circle",
                                      palette().color(QPalette::Highlight))
                            .pixmap(size, size));
        h->addWidget(mark, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(USBStyle::label(QString::fromStdString(preset.displayName), Font::headline));
        auto* description =
            USBStyle::label(QString::fromStdString(preset.description), Font::caption, USBStyle::secondary());
        description->setWordWrap(true);
        texts->addWidget(description);
        h->addLayout(texts, 1);
        for (auto* child : row->findChildren<QLabel*>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->setMinimumHeight(h->sizeHint().height());
        connect(row, &QPushButton::clicked, this, [this, preset] { selectPreset(preset); });
        presetRows_->addWidget(row);
    }
}

// The preset's filesystem is what the volume name is validated against, and the summary and the
// confirm text show it, hence the refresh. The guard's warning is not recomputed here; runGuard
// does that on leaving the preset page.
void FormatSheet::selectPreset(const FormatPreset& preset) {
    selectedPreset_ = preset;
    buildPresetPage();
    refresh();
}

std::string FormatSheet::driveCurrentName() const {
    if (!pinned_)
        return "the drive";
    if (pinnedName_ && !pinnedName_->empty())
        return *pinnedName_;
    return pinned_->id;
}

// Only the typed side is trimmed, and case is ignored: for a drive named DJSET1, " djset1 "
// matches and "DJSET" does not. Empty input is refused, and so is any input without a pinned
// drive, so a true result also means that pinned_ may be dereferenced.
bool FormatSheet::typedConfirmationMatches() const {
    const std::string typed = KestruneSupport::trimmed(confirmation_->text().toStdString());
    return pinned_ && !typed.empty() && KestruneSupport::caseInsensitiveEqual(typed, driveCurrentName());
}

bool FormatSheet::validatedVolumeNameOK() const {
    return validator_.normalise(volumeName_->text().toStdString(), selectedPreset_.targetFilesystem).isOK();
}

std::string FormatSheet::presetSummary() const {
    return "Will format as " + KestruneSupport::uppercased(toString(selectedPreset_.targetFilesystem)) +
           " / MBR. Volume name will be normalised if needed.";
}

std::string FormatSheet::stepTitle() const {
    switch (step_) {
    case Step::pickPreset:
        return "Pick a preset";
    case Step::configure:
        return "Configure";
    case Step::confirm:
        return "Confirm \u2014 this erases everything";
    case Step::running:
        return "Formatting\u2026";
    case Step::done:
        break;
    }
    if (notStarted_)
        return "Not started";
    if (!pinned_)
        return "Failed";
    // Missing verification counts as acceptable, a failed one does not: success without
    // verification gives "Done", success with passed == false gives "Failed". A missing result
    // also sets verifiedOrUnrun, but the return below still yields "Failed" because it asks for a
    // successful result.
    const DriveState s = viewModel_.state(pinned_->id);
    const bool verifiedOrUnrun =
        !s.formatResult || !s.formatResult->verification || s.formatResult->verification->passed;
    return s.formatResult && s.formatResult->success && verifiedOrUnrun ? "Done" : "Failed";
}

// Every step change after construction goes through here. The done page is built at this point
// rather than up front because its content exists only once the run has ended; refresh comes last
// as it reads the new step.
void FormatSheet::setStep(Step step) {
    step_ = step;
    pages_->setCurrentIndex(static_cast<int>(step));
    if (step == Step::done)
        buildDonePage();
    refresh();
}

void FormatSheet::refresh() {
    title_->setText(QString::fromStdString(stepTitle()));
    presetSummary_->setText(QString::fromStdString(presetSummary()));
    warningRow_->setVisible(warning_.has_value());
    if (warning_)
        warningText_->setText(QString::fromStdString(*warning_));
    // Both values go in through a single arg call, so a volume name that contains %2 is shown as
    // it is; with chained calls the second one would replace it.
    confirmText_->setText(
        tr("This will erase <b>%1</b> and reformat it as %2 / MBR. All existing data will be lost.")
            .arg(QString::fromStdString(driveCurrentName()).toHtmlEscaped(),
                 QString::fromStdString(
                     KestruneSupport::uppercased(toString(selectedPreset_.targetFilesystem)))));
    action_->setVisible(step_ != Step::running);
    switch (step_) {
    case Step::pickPreset:
        action_->setText(tr("Next"));
        action_->setEnabled(true);
        break;
    case Step::configure:
        action_->setText(tr("Next"));
        action_->setEnabled(validatedVolumeNameOK());
        break;
    case Step::confirm:
        action_->setText(tr("Format"));
        action_->setEnabled(typedConfirmationMatches());
        break;
    case Step::running:
        break;
    case Step::done:
        action_->setText(tr("Done"));
        action_->setEnabled(true);
        break;
    }
}

// The name and the confirmation are checked again although refresh disables the button, so a
// failed check can't advance the wizard however this slot is reached.
void FormatSheet::onAction() {
    switch (step_) {
    case Step::pickPreset:
        // Must precede setStep, whose refresh shows or hides the warning on the configure page.
        runGuard();
        setStep(Step::configure);
        break;
    case Step::configure:
        if (validatedVolumeNameOK())
            setStep(Step::confirm);
        break;
    case Step::confirm:
        if (typedConfirmationMatches())
            beginFormat();
        break;
    case Step::running:
        break;
    case Step::done:
        accept();
        break;
    }
}

// Looks the drive up again by its pinned id instead of using the selection; if it is gone, the
// check is skipped and warning_ keeps its former value. A warnAndAsk outcome only informs: its
// message is stored for the configure page and the wizard goes on.
void FormatSheet::runGuard() {
    const auto drive = pinned_ ? viewModel_.drive(pinned_->id) : std::nullopt;
    if (!drive)
        return;
    const auto outcome = coordinator_.guardCheck(
        FormatCoordinatorRequest{*drive, selectedPreset_, volumeName_->text().toStdString()});
    if (outcome.kind == FormatGuardOutcome::Case::warnAndAsk)
        warning_ = outcome.message;
    else
        warning_.reset();
}

// The step has to be running before the view model is called: the signal handlers ignore reports
// in any other step, so a formatNotStarted emitted from within runFormat would be lost and the
// sheet would stay on the busy page. Needs pinned_ to be set, which onAction ensures through
// typedConfirmationMatches.
void FormatSheet::beginFormat() {
    setStep(Step::running);
    const auto normalised =
        validator_.normalise(volumeName_->text().toStdString(), selectedPreset_.targetFilesystem);
    const std::string name = normalised.isOK() ? normalised.text : volumeName_->text().toStdString();
    viewModel_.runFormat(selectedPreset_, name, *pinned_);
}

// Tests three kinds of outcome in this order: not started, formatted, failed. A refusal to start
// has to come first, because the view model's state describes the drive and not this sheet's
// attempt.
void FormatSheet::buildDonePage() {
    USBStyle::clear(doneLayout_);
    if (notStarted_) {
        auto* outcome = USBStyle::symbolLabel("exclamationmark.triangle.fill", USBStyle::orange(),
                                              *notStarted_, Font::callout, USBStyle::orange());
        outcome->setObjectName(QStringLiteral("outcome"));
        doneLayout_->addWidget(outcome);
        return;
    }
    const DriveState s = pinned_ ? viewModel_.state(pinned_->id) : DriveState();
    const auto& result = s.formatResult;
    // Has to stay the same condition as in stepTitle, or title and page would disagree. Missing
    // verification is shown in orange, as a formatted but unverified drive, not as a failure.
    if (result && result->success && (!result->verification || result->verification->passed)) {
        const bool verified = result->verification.has_value();
        auto* outcome =
            verified ? USBStyle::symbolLabel("checkmark.seal.fill", USBStyle::green(),
                                             tr("Format succeeded and post-format verification passed."),
                                             Font::callout, USBStyle::green())
                     : USBStyle::symbolLabel(
                           "exclamationmark.triangle.fill", USBStyle::orange(),
                           tr("Format succeeded, but post-format verification could not be run."),
                           Font::callout, USBStyle::orange());
        outcome->setObjectName(QStringLiteral("outcome"));
        doneLayout_->addWidget(outcome);
        doneLayout_->addWidget(
            USBStyle::label(tr("Optional: run a capacity check now to catch counterfeit-flash drives."),
                            Font::caption, USBStyle::secondary()));
        return;
    }
    // An error from the view model takes precedence. Without one, a successful result that gets
    // this far can only mean a failed verification, as the branch above took the others; what
    // remains is an unknown error.
    QString text = s.formatError ? QString::fromStdString(*s.formatError) : tr("Unknown error");
    if (!s.formatError && result && result->success)
        text = tr("Post-format verification failed.");
    auto* outcome =
        USBStyle::symbolLabel("xmark.octagon.fill", USBStyle::red(), text, Font::callout, USBStyle::red());
    outcome->setObjectName(QStringLiteral("outcome"));
    doneLayout_->addWidget(outcome);
    if (result && result->verification)
        for (const auto& failure : result->verification->failures) {
            auto* line =
                USBStyle::label(QStringLiteral("\u2022 ") + QString::fromStdString(failure), Font::caption);
            line->setObjectName(QStringLiteral("failure"));
            line->setWordWrap(true);
            doneLayout_->addWidget(line);
        }
}
