/*
 * Builds the review sheet and keeps its widgets in step with the review model. User input goes one
 * way: the template editor, the filter boxes and the bulk buttons call the review, which notifies
 * the list model, whose changed() signal brings control back to update(). That method reads the
 * review and refreshes the widgets, so the review stays the source of truth. Apply and the ways to
 * cancel leave the sheet as signals for its owner to act on.
 */
#include "App/Renaming/RenameBulkReviewModal.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Renaming/RenameBulkReviewListModel.h"
#include "App/Renaming/RenameBulkReviewRow.h"
#include "App/Renaming/RenameTemplateEditor.h"
#include "App/Shared/Icons.h"

using namespace KestruneCore;

// The review and its list model are made in the initializer list because the body already reads
// the template from them and connects widgets to them.
RenameBulkReviewModal::RenameBulkReviewModal(std::vector<RenamePlanner::Input> tracks,
                                             const QString& initialTemplate,
                                             std::optional<Track> previewTrack,
                                             std::optional<ReadTags> previewTags, QWidget* parent)
    : SheetDialog(parent), vm_(std::make_unique<RenameBulkReviewListModel>(std::make_unique<RenameBulkReview>(
                               std::move(tracks), initialTemplate.toStdString()))) {
    setWindowTitle(tr("Rename Files"));
    setMinimumSize(720, 480);
    resize(880, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->addWidget(makeTitle(tr("Rename Files"), 1.4));
    header->addStretch();
    auto* close = new QToolButton;
    close->setIcon(Icons::symbol("xmark.circle.fill"));
    close->setIconSize(QSize(20, 20));
    close->setAutoRaise(true);
    close->setToolTip(tr("Close without renaming"));
    connect(close, &QToolButton::clicked, this, &RenameBulkReviewModal::cancelRequested);
    header->addWidget(close);
    layout->addLayout(header);
    layout->addWidget(SheetDialog::makeDivider());

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(16);
    editor_ = new RenameTemplateEditor(std::move(previewTrack), std::move(previewTags));
    // The editor is filled before templateEdited is connected, so this first text cannot come back
    // as an edit and plan the batch again.
    editor_->setTemplate(QString::fromStdString(vm_->review().templateString()));
    connect(editor_, &RenameTemplateEditor::templateEdited, this,
            [this](const QString& text) { vm_->review().setTemplateString(text.toStdString()); });
    body->addWidget(editor_);
    body->addWidget(SheetDialog::makeDivider());

    auto* filters = new QHBoxLayout;
    filters->setSpacing(16);
    showNoops_ = new QCheckBox(tr("Show no-ops"));
    showNoops_->setToolTip(tr("Show rows whose filename already matches the template"));
    connect(showNoops_, &QCheckBox::toggled, this, [this](bool on) { vm_->review().setShowNoops(on); });
    showConflicts_ = new QCheckBox(tr("Show conflicts"));
    showConflicts_->setToolTip(
        tr("Show rows blocked by a name collision, read-only folder, or missing file"));
    connect(showConflicts_, &QCheckBox::toggled, this,
            [this](bool on) { vm_->review().setShowConflicts(on); });
    filters->addWidget(showNoops_);
    filters->addWidget(showConflicts_);
    filters->addStretch();
    body->addLayout(filters);

    auto* bulk = new QHBoxLayout;
    selectAll_ = new QPushButton(tr("Select all visible"));
    selectAll_->setToolTip(tr("Check every actionable row currently visible"));
    // In a dialog, an auto-default button takes over the Enter key when it has focus. It is off
    // here and on the other push buttons so that Enter stays with Apply.
    selectAll_->setAutoDefault(false);
    connect(selectAll_, &QPushButton::clicked, this, [this] { vm_->review().selectAllVisible(true); });
    deselectAll_ = new QPushButton(tr("Deselect all"));
    deselectAll_->setToolTip(tr("Uncheck every actionable row currently visible"));
    deselectAll_->setAutoDefault(false);
    connect(deselectAll_, &QPushButton::clicked, this, [this] { vm_->review().selectAllVisible(false); });
    bulk->addWidget(selectAll_);
    bulk->addWidget(deselectAll_);
    bulk->addStretch();
    showing_ = new QLabel;
    showing_->setForegroundRole(QPalette::PlaceholderText);
    bulk->addWidget(showing_);
    body->addLayout(bulk);

    list_ = new QListView;
    // setModel() does not take ownership; vm_ keeps the model, which matters in the destructor.
    list_->setModel(vm_.get());
    // The view does not own its delegate either, so the list is passed as the parent that deletes
    // it.
    list_->setItemDelegate(new RenameBulkReviewRow(list_));
    // Rows with a reason line are taller than the others, so one size cannot serve for the whole
    // list.
    list_->setUniformItemSizes(false);
    // Rows are laid out 200 at a time with the event loop running in between, so a batch of 1,000
    // files takes five passes instead of one long stall.
    list_->setLayoutMode(QListView::Batched);
    list_->setBatchSize(200);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setMouseTracking(true);
    body->addWidget(list_, 1);
    layout->addLayout(body, 1);
    layout->addWidget(SheetDialog::makeDivider());

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 12, 12, 12);
    footer->addStretch();
    cancel_ = new QPushButton(tr("Cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &RenameBulkReviewModal::cancelRequested);
    footer->addWidget(cancel_);
    apply_ = new QPushButton;
    apply_->setDefault(true);
    connect(apply_, &QPushButton::clicked, this, [this] {
        // The plans are fetched at the click, so they reflect the current ticks and template. The
        // vector is local to this lambda: a directly connected slot must copy what it wants to
        // keep.
        auto plans = vm_->review().selectedActionablePlans();
        if (!plans.empty())
            emit applyRequested(plans);
    });
    footer->addWidget(apply_);
    layout->addLayout(footer);

    connect(this, &SheetDialog::dismissRequested, this, &RenameBulkReviewModal::cancelRequested);
    // Connected before the first update(), which gives the filter boxes their state and fills the
    // count label and the Apply button, both created without text.
    connect(vm_.get(), &RenameBulkReviewListModel::changed, this, &RenameBulkReviewModal::update);
    update();
}

// Members are destroyed before the QWidget base deletes its children, so without this vm_ would be
// gone while the view still existed. Deleting a child also takes it off its parent's list, so it
// is not deleted twice.
RenameBulkReviewModal::~RenameBulkReviewModal() {
    // The list goes before the model it shows.
    delete list_;
}

void RenameBulkReviewModal::showEvent(QShowEvent* event) {
    SheetDialog::showEvent(event);
    // This runs on each show, so hiding and showing the sheet again calls it again.
    vm_->review().startObservingTemplateChanges();
}

void RenameBulkReviewModal::update() {
    auto& review = vm_->review();
    // The editor gets the review's text even when the change began in the editor, so a template
    // changed elsewhere appears here as well.
    editor_->setTemplate(QString::fromStdString(review.templateString()));
    if (showNoops_->isChecked() != review.showNoops()) {
        // Without the blocker, setChecked() would emit toggled, which calls the review's setter
        // again from inside its own notification. The same holds for the conflicts box below.
        const QSignalBlocker block(showNoops_);
        showNoops_->setChecked(review.showNoops());
    }
    if (showConflicts_->isChecked() != review.showConflicts()) {
        const QSignalBlocker block(showConflicts_);
        showConflicts_->setChecked(review.showConflicts());
    }
    showing_->setText(vm_->showingText());
    // With 3 plans the button reads "Apply 3" and its tooltip ends in "files"; with 1 it ends in
    // "file"; with 0 the button is disabled and the tooltip says what is needed.
    const int n = static_cast<int>(review.selectedActionableCount());
    apply_->setText(tr("Apply %1").arg(n));
    apply_->setEnabled(n > 0);
    apply_->setToolTip(n > 0 ? tr("Rename the %1 selected file").arg(n) + (n == 1 ? "" : "s")
                             : tr("Select at least one row that can be renamed"));
}
