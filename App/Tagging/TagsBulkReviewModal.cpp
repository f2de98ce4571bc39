/*
 * Builds the review sheet and keeps its controls in step with the review model. The constructor
 * stacks header, controls, list and footer, then connects the model's changed signal to update(),
 * which refreshes the preset, the summary line and the write button. User input takes the opposite
 * way: the preset and the select buttons call the core review directly, and its notifications
 * return through the list model. Closing and writing leave the sheet as signals, for its owner to
 * act on.
 */
#include "App/Tagging/TagsBulkReviewModal.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Tagging/SafetyPresetPicker.h"
#include "App/Tagging/TagsBulkFilters.h"
#include "App/Tagging/TagsBulkReviewListModel.h"
#include "App/Tagging/TagsBulkReviewRow.h"

using namespace KestruneCore;

TagsBulkReviewModal::TagsBulkReviewModal(TagsBulkReviewListModel& vm, const QString& undoNotice,
                                         const QString& skippedNotice, QWidget* parent)
    : SheetDialog(parent), vm_(vm) {
    setWindowTitle(tr("Review tag changes"));
    setMinimumSize(760, 540);
    resize(900, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(buildHeader(undoNotice, skippedNotice));
    layout->addWidget(makeDivider());
    layout->addLayout(buildControls());
    layout->addWidget(makeDivider());
    // The stretch factor gives the list the spare height when the sheet grows; the other sections
    // keep to what they need.
    layout->addWidget(buildList(), 1);
    layout->addWidget(makeDivider());
    layout->addLayout(buildFooter());

    // Escape is the sheet's cancel.
    connect(this, &SheetDialog::dismissRequested, this, &TagsBulkReviewModal::closeRequested);
    connect(&vm_, &TagsBulkReviewListModel::changed, this, &TagsBulkReviewModal::update);
    // The first fill has to wait until the sections are built: picker_, summary_ and write_ have
    // no initial value, and update() uses all three.
    update();
}

// The title with the close button, what a write does, and the notices of this launch.
QLayout* TagsBulkReviewModal::buildHeader(const QString& undoNotice, const QString& skippedNotice) {
    auto* header = new QVBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    header->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(makeTitle(tr("Review tag changes"), 1.25));
    titleRow->addStretch();
    auto* close = new QToolButton;
    close->setIcon(Icons::symbol("xmark.circle.fill"));
    close->setAutoRaise(true);
    close->setToolTip(tr("Close"));
    connect(close, &QToolButton::clicked, this, &TagsBulkReviewModal::closeRequested);
    titleRow->addWidget(close);
    header->addLayout(titleRow);
    header->addWidget(buildExplainer());
    // With an empty notice no label is made and the pointer stays null, so a caller of
    // undoNoticeLabel() has to check for that. The skipped notice below works the same way.
    if (!undoNotice.isEmpty()) {
        undoNotice_ = new QLabel(undoNotice);
        // QLabel guesses the format by default; plain text shows a notice literally even if it
        // contains something that looks like markup.
        undoNotice_->setTextFormat(Qt::PlainText);
        undoNotice_->setWordWrap(true);
        QPalette p = undoNotice_->palette();
        p.setColor(QPalette::WindowText, GradeStyle::orange());
        undoNotice_->setPalette(p);
        header->addWidget(undoNotice_);
    }
    if (!skippedNotice.isEmpty()) {
        skippedNotice_ = new QLabel(skippedNotice);
        skippedNotice_->setTextFormat(Qt::PlainText);
        skippedNotice_->setWordWrap(true);
        skippedNotice_->setForegroundRole(QPalette::PlaceholderText);
        header->addWidget(skippedNotice_);
    }
    return header;
}

QWidget* TagsBulkReviewModal::buildExplainer() {
    auto* explainer = new QFrame;
    // The style sheet selects by this name, which keeps the background and rounded corners to the
    // frame. A bare rule would reach the labels inside as well.
    explainer->setObjectName("explainer");
    explainer->setStyleSheet("#explainer { background: rgba(128,128,128,0.12); border-radius: 7px; }");
    auto* explainerRow = new QHBoxLayout(explainer);
    explainerRow->setContentsMargins(10, 8, 10, 8);
    explainerRow->setSpacing(8);
    auto* info = new QLabel;
    info->setPixmap(Icons::symbol("info.circle").pixmap(16, 16));
    // Keeps the icon level with the heading when the paragraph beside it wraps over several lines.
    info->setAlignment(Qt::AlignTop);
    explainerRow->addWidget(info);
    auto* explainerText = new QVBoxLayout;
    explainerText->setSpacing(2);
    auto* what = new QLabel(tr("What this does"));
    QFont wf = what->font();
    wf.setWeight(QFont::DemiBold);
    what->setFont(wf);
    what->setForegroundRole(QPalette::PlaceholderText);
    auto* paragraph = new QLabel(
        tr("Embeds Velmora's analysed values \u2014 BPM, musical key (Camelot + standard), and quality "
           "grade \u2014 directly into each audio file's metadata. Uses ID3v2 for MP3, iTunes atoms for "
           "M4A/MP4, and Vorbis comments for FLAC. Original tag values are backed up; press Ctrl+Alt+Z "
           "afterwards to undo."));
    paragraph->setWordWrap(true);
    paragraph->setTextFormat(Qt::PlainText);
    paragraph->setForegroundRole(QPalette::PlaceholderText);
    explainerText->addWidget(what);
    explainerText->addWidget(paragraph);
    explainerRow->addLayout(explainerText, 1);
    return explainer;
}

// The safety preset, the filters and the count of tracks shown and ticked.
QLayout* TagsBulkReviewModal::buildControls() {
    auto* controls = new QVBoxLayout;
    controls->setContentsMargins(16, 8, 16, 8);
    controls->setSpacing(8);
    picker_ = new SafetyPresetPicker;
    // The choice is written to the review alone. The picker gets its displayed preset from
    // update(), so a preset set elsewhere shows up here in the same way.
    connect(picker_, &SafetyPresetPicker::presetChosen, this,
            [this](SafetyPreset preset) { vm_.review().setSafetyPreset(preset); });
    controls->addWidget(picker_);
    filters_ = new TagsBulkFilters(vm_);
    controls->addWidget(filters_);
    summary_ = new QLabel;
    summary_->setTextFormat(Qt::PlainText);
    summary_->setForegroundRole(QPalette::PlaceholderText);
    controls->addWidget(summary_);
    return controls;
}

QWidget* TagsBulkReviewModal::buildList() {
    list_ = new QListView;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setModel(&vm_);
    // A view does not take ownership of its delegate, so the list is passed as the parent that
    // deletes it.
    list_->setItemDelegate(new TagsBulkReviewRow(list_));
    // Row heights differ because a row grows with its number of change lines; uniform sizes would
    // give all rows the height of one.
    list_->setUniformItemSizes(false);
    // Rows are laid out in groups of 200 with event handling in between, so a long list does not
    // block the window: 1,000 rows take five passes.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    // Since rows can be tall and uneven, scrolling by whole items would jump.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The selected row is where the keyboard acts, for example Space on its checkbox. It has no
    // part in what is written, which follows the ticks.
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    return list_;
}

QLayout* TagsBulkReviewModal::buildFooter() {
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    selectAll_ = new QPushButton(tr("Select all"));
    selectAll_->setFlat(true);
    selectAll_->setAutoDefault(false);
    // This goes past setData(), so a notification from the review resets the whole list instead of
    // refreshing one row.
    connect(selectAll_, &QPushButton::clicked, this, [this] { vm_.review().selectAll(); });
    deselectAll_ = new QPushButton(tr("Deselect all"));
    deselectAll_->setFlat(true);
    deselectAll_->setAutoDefault(false);
    connect(deselectAll_, &QPushButton::clicked, this, [this] { vm_.review().deselectAll(); });
    footer->addWidget(selectAll_);
    footer->addWidget(deselectAll_);
    footer->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &TagsBulkReviewModal::closeRequested);
    footer->addWidget(cancel_);
    write_ = new QPushButton;
    write_->setMinimumWidth(80);
    // Keeps a dialog from choosing this button for a plain Enter, so starting a write takes a
    // click or the Ctrl+Return shortcut below.
    write_->setAutoDefault(false);
    connect(write_, &QPushButton::clicked, this, [this] {
        // The count is read again at the moment of the click, so the signal is not sent when it is
        // zero.
        if (vm_.review().selectedVisibleCount() > 0)
            emit writeRequested(vm_.review().requestsForSelected());
    });
    footer->addWidget(write_);
    auto* writeShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    // The shortcut goes through click(), so it shares the button's handler and its check. With
    // write_ as the context, the connection ends with the button.
    connect(writeShortcut, &QShortcut::activated, write_, [this] {
        if (write_->isEnabled())
            write_->click();
    });
    return footer;
}

// Hides QWidget::update(): within this class a plain update() refills the controls rather than
// requesting a repaint.
void TagsBulkReviewModal::update() {
    picker_->setPreset(vm_.review().safetyPreset());
    summary_->setText(vm_.summaryLine());
    const int selected = vm_.review().selectedVisibleCount();
    write_->setText(tr("Write %1").arg(selected));
    // With three tracks counted the button reads "Write 3" and is enabled; with none it reads
    // "Write 0" and is disabled.
    write_->setEnabled(selected > 0);
}
