/*
 * Presents one compatibility finding and turns the user's click into a signal. The three static
 * functions work from the issue alone; the constructor uses them to build the whole dialog once
 * from the sheet's own copy of the pending fix. hasAutomatedFix is the pivot: it picks the title,
 * the symbol with its colour, and whether the USB button exists. The button handlers do nothing
 * but emit picked, so closing the dialog after a choice is left to the receiver.
 */
#include "App/USB/FixTargetSheet.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"
#include "App/USB/USBCard.h"
#include "App/USB/USBCompatibilityCard.h"

using namespace KestruneCore;
using USBStyle::Font;
using Target = USBViewModel::PendingFix::FixTarget;

// True just for the three suggestions that a rename can carry out. The others, a missing
// suggestion included, give false, so a case added later counts as manual until it is listed here.
bool FixTargetSheet::hasAutomatedFix(const CompatibilityIssue& issue) {
    if (!issue.suggestedFix)
        return false;
    switch (issue.suggestedFix->fix) {
    case SuggestedFix::Case::renameToASCII:
    case SuggestedFix::Case::stripLeadingDot:
    case SuggestedFix::Case::trimTrailingWhitespace:
        return true;
    default:
        return false;
    }
}

std::string FixTargetSheet::sheetTitle(const CompatibilityIssue& issue) {
    return hasAutomatedFix(issue) ? "Apply fix where?" : "Manual fix required";
}

// The switch has no default, so a compiler with switch warnings on can point at a new case without
// a text. manualOnly breaks out to the last return and gives the same sentence as an issue with no
// suggestion.
std::string FixTargetSheet::actionDescription(const CompatibilityIssue& issue) {
    if (!issue.suggestedFix)
        return "No automated fix available. See the detail above for what to change manually.";
    switch (issue.suggestedFix->fix) {
    case SuggestedFix::Case::renameToASCII:
        return "Rename the file to \u201C" + issue.suggestedFix->proposed +
               "\u201D \u2014 strips non-ASCII characters so CDJs can read it.";
    case SuggestedFix::Case::stripLeadingDot:
        return "Remove the leading dot from the filename. CDJs skip hidden files (anything starting with "
               "\u201C.\u201D).";
    case SuggestedFix::Case::trimTrailingWhitespace:
        return "Trim trailing spaces / tabs / newlines from the filename. Some firmwares fail when the name "
               "doesn't "
               "match exactly.";
    case SuggestedFix::Case::excludeFromExport:
        return "No automated fix \u2014 the file's internal header is malformed. Open in any audio editor "
               "(Audacity, "
               "ffmpeg, Logic) and re-export, or replace the file from your source library.";
    case SuggestedFix::Case::reformatToExFAT:
        return "No per-file fix \u2014 the whole drive needs to be reformatted to exFAT. Use \u201C"
               "Format Drive\u2026\u201D at the bottom of the dashboard.";
    case SuggestedFix::Case::reformatToFAT32:
        return "No per-file fix \u2014 the whole drive needs to be reformatted to FAT32. Use \u201C"
               "Format Drive\u2026\u201D at the bottom of the dashboard.";
    case SuggestedFix::Case::manualOnly:
        break;
    }
    return "No automated fix available. See the detail above for what to change manually.";
}

namespace {

// A flat button whose label is a headline over a caption.
QPushButton* choice(const QString& headline, const QString& caption) {
    auto* b = new QPushButton;
    b->setFlat(true);
    // Inside a QDialog a push button is auto-default unless told otherwise, and Enter could then
    // trigger a choice the user did not mean.
    b->setAutoDefault(false);
    auto* l = new QVBoxLayout(b);
    l->setContentsMargins(6, 6, 6, 6);
    l->setSpacing(2);
    l->addWidget(USBStyle::label(headline, Font::headline));
    auto* c = USBStyle::label(caption, Font::caption, USBStyle::secondary());
    c->setWordWrap(true);
    l->addWidget(c);
    // Mouse events over a label go straight to the button beneath, so headline and caption
    // together act as one click target.
    for (auto* child : b->findChildren<QLabel*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    // QPushButton computes its size hint from its own text and icon, both empty here, and ignores
    // the layout inside it. Without this minimum the button would be too low for its two labels.
    b->setMinimumHeight(l->sizeHint().height());
    return b;
}

} // namespace

FixTargetSheet::FixTargetSheet(const USBViewModel::PendingFix& pending, QWidget* parent)
    : QDialog(parent), pending_(pending) {
    setObjectName(QStringLiteral("fixTargetSheet"));
    setWindowTitle(tr("Fix"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(460);
    const auto& issue = pending_.issue;
    const bool automated = hasAutomatedFix(issue);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    auto* title = USBStyle::label(QString::fromStdString(sheetTitle(issue)), Font::title3, QColor(), true);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);
    auto* file = USBStyle::label(QString::fromStdString(CompatibilityIssueModel::displayName(issue)),
                                 Font::callout, USBStyle::secondary());
    file->setObjectName(QStringLiteral("file"));
    layout->addWidget(file);
    auto* detail = USBStyle::label(QString::fromStdString(issue.detail), Font::callout);
    detail->setWordWrap(true);
    layout->addWidget(detail);
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("actionBox"));
    box->setFrameShape(QFrame::StyledPanel);
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(10, 10, 10, 10);
    auto* action = USBStyle::symbolLabel(automated ? "wand.and.stars" : "exclamationmark.triangle",
                                         automated ? USBStyle::blue() : USBStyle::orange(),
                                         QString::fromStdString(actionDescription(issue)), Font::callout);
    action->setObjectName(QStringLiteral("action"));
    boxRow->addWidget(action);
    layout->addWidget(box);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    // Without an automated fix the button is not created at all, so usbOnly can't be emitted for
    // an issue that needs manual work.
    if (automated) {
        auto* usb =
            choice(tr("Apply on USB only"),
                   tr("Apply the fix to the copy on the USB stick. Your source library is untouched."));
        usb->setObjectName(QStringLiteral("usbOnly"));
        connect(usb, &QPushButton::clicked, this, [this] { emit picked(Target::usbOnly); });
        layout->addWidget(usb);
    }
    auto* reveal = choice(
        tr("Reveal on USB in File Manager"),
        tr("Open the file's location on the USB stick in the file manager so you can fix it manually."));
    reveal->setObjectName(QStringLiteral("reveal"));
    // Reveal is reported as Target::sourceLibrary, so the receiver has to take that value as the
    // wish to see the file on the stick.
    connect(reveal, &QPushButton::clicked, this, [this] { emit picked(Target::sourceLibrary); });
    layout->addWidget(reveal);
    auto* footer = new QHBoxLayout;
    footer->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    // Cancel is reported too, as Target::ask, through the same signal as the other choices.
    connect(cancel, &QPushButton::clicked, this, [this] { emit picked(Target::ask); });
    footer->addWidget(cancel);
    layout->addLayout(footer);
    USBStyle::fitToWrappedText(*this, 500);
}
