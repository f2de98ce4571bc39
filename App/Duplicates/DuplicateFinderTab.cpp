/*
 * Shows the findings of the duplicate finder and turns clicks into requests to its view model. The
 * tab holds a placeholder until startFirstLoad() builds the view model and then the screen that
 * refers to it, so the screen has to be destroyed first. On the screen, data flows one way: view
 * model signals lead to update(), rebuildFolders() or presentSheet(), which read the current state
 * and set the widgets from it. Buttons, list clicks and menus call back into the view model and
 * leave the widgets to be changed by the signals that follow. The library's scan signal feeds the
 * progress page alone.
 */
#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Shared/QtText.h"

#include <cmath>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "App/Duplicates/DuplicateConfirmationSheet.h"
#include "App/Duplicates/DuplicateGroupsModel.h"
#include "App/Duplicates/DuplicateStatusText.h"
#include "App/Library/LibraryFolders.h"
#include "App/Shared/Desktop.h"
#include "App/Shared/CompatibilityBadge.h"
#include "App/Shared/EmptyStateView.h"
#include "App/Shared/Formatters.h"
#include "App/Shared/Icons.h"
#include "App/Shared/LinesDelegate.h"
#include "App/Shared/SidebarLayout.h"

using namespace KestruneCore;
using Phase = DuplicateFinderViewModel::Phase;
using Kind = DuplicateGroupsModel::Kind;

namespace {

// These values are indexes into pages_, so their order must match the order of the addWidget()
// calls in buildContent(). The list, for example, is the sixth page added and listPage is 5; a
// page inserted in one place only would make update() show the wrong one.
enum Page {
    loadingPage,
    progressPage,
    failedPage,
    noTracksPage,
    noFingerprintsPage,
    listPage,
    noDuplicatesPage
};

// QLabel guesses the format of its text by default. Fixing it to plain text makes a folder name or
// message containing something like "<b>" appear literally instead of being read as markup.
QLabel* plain(const QString& text = {}) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// The size is relative to the label's own font, so it follows the user's setting: a 10 pt font
// gives a caption of 8.8 pt.
QLabel* caption(const QString& text, bool bold = false) {
    auto* l = plain(text);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 0.88);
    f.setBold(bold);
    l->setFont(f);
    return l;
}

// A stretch above and another below share the spare height equally, which keeps the text in the
// middle at whatever size the page has.
QWidget* centredLabel(const QString& text) {
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    l->addStretch();
    auto* label = plain(text);
    label->setAlignment(Qt::AlignCenter);
    l->addWidget(label);
    l->addStretch();
    return w;
}

// The findings' list. Section headings and collision notes read across the row: painted so here,
// not marked as spanning, because QTreeView keeps spanning rows as persistent indexes: marking one
// lays the whole list out there and then, and every later layout looks each row up among them, tens
// of milliseconds on the GUI thread at 50,000 tracks.
class FindingsView : public QTreeView {
public:
    using QTreeView::QTreeView;

protected:
    // Ordinary rows go through QTreeView cell by cell. For headings and notes the delegate is
    // called once, for the main column's index, with a rectangle as wide as all the columns, so
    // the text can run on under the other columns. That path bypasses the base class, so what
    // QTreeView itself would add to a row is not drawn for them.
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
        // The cast is unchecked: this view works only with a DuplicateGroupsModel set directly on
        // it, without a proxy model in between.
        const auto* findings = static_cast<const DuplicateGroupsModel*>(model());
        const Kind kind = findings->kind(index);
        if (kind != Kind::section && kind != Kind::note) {
            QTreeView::drawRow(painter, option, index);
            return;
        }
        const QModelIndex first = index.siblingAtColumn(DuplicateGroupsModel::mainColumn);
        const int last = header()->logicalIndex(header()->count() - 1);
        // The header's positions are visual and its columns logical, so both ends are looked up
        // through logicalIndex(). QRect's right edge is inclusive, hence the -1: a last column
        // starting at x = 400 and 36 wide ends at 435. Both ends are viewport positions, as
        // option.rect is.
        QStyleOptionViewItem across = option;
        across.rect.setLeft(columnViewportPosition(header()->logicalIndex(0)));
        across.rect.setRight(columnViewportPosition(last) + columnWidth(last) - 1);
        across.viewItemPosition = QStyleOptionViewItem::OnlyOne;
        itemDelegateForIndex(first)->paint(painter, across, first);
    }
};

} // namespace

// MARK: Tab

DuplicateFinderTab::DuplicateFinderTab(const AppContext& context, LibraryFolders& library, QWidget* parent)
    : QWidget(parent), context_(context), library_(library) {
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    stack_->addWidget(centredLabel(tr("Loading\u2026")));
    l->addWidget(stack_);
}

// Left to Qt, the screen would be deleted as a child in the QWidget base destructor, which runs
// after the members, and so after viewModel_, are gone. The screen holds a plain reference to that
// view model, so it is deleted by hand while the reference is still good.
DuplicateFinderTab::~DuplicateFinderTab() {
    // The screen reads the model: it goes first.
    delete content_;
    content_ = nullptr;
}

// Builds the view model and the screen on the first call and returns at once on later ones, so it
// may be called each time the tab is shown. The view model comes first because the screen's
// constructor already reads from it.
void DuplicateFinderTab::startFirstLoad() {
    if (viewModel_)
        return;
    viewModel_ = std::make_unique<DuplicateFinderViewModel>(context_, library_);
    content_ = new DuplicateFinderContent(*viewModel_, library_, context_.desktop);
    connect(content_, &DuplicateFinderContent::playRequested, this, &DuplicateFinderTab::playRequested);
    connect(content_, &DuplicateFinderContent::loadInPlayerRequested, this,
            &DuplicateFinderTab::loadInPlayerRequested);
    stack_->addWidget(content_);
    stack_->setCurrentWidget(content_);
    // Playback may have been reported before the screen existed; showPlayback() kept it in
    // nowPlaying_ and playing_, and the new list gets it here.
    content_->groupsModel().setNowPlaying(nowPlaying_, playing_);
    // The refresh starts from the event loop, after this call has returned. With the view model as
    // the timer's context object, the call is dropped if the tab is destroyed before then.
    QTimer::singleShot(0, viewModel_.get(), [vm = viewModel_.get()] { vm->refresh(); });
}

// The state is stored even when there is no screen yet, because startFirstLoad() passes it on
// later.
void DuplicateFinderTab::showPlayback(std::optional<KestruneSupport::UUID> track, bool playing) {
    nowPlaying_ = track;
    playing_ = playing;
    if (content_)
        content_->groupsModel().setNowPlaying(track, playing);
}

// MARK: Screen

DuplicateFinderContent::DuplicateFinderContent(DuplicateFinderViewModel& viewModel, LibraryFolders& library,
                                               Desktop& desktop, QWidget* parent)
    : QWidget(parent), vm_(viewModel), library_(library), desktop_(desktop) {
    // The build functions fill the member pointers that update() and rebuildFolders() use without
    // a null check, so all of them run before the signals are connected and before the first calls
    // below.
    QVBoxLayout* column = layOutWithSidebar(this, buildSidebar());
    column->addWidget(buildTopBar());
    column->addWidget(dividerLine(Qt::Horizontal));
    column->addWidget(buildContent(), 1);
    column->addWidget(buildBottom());
    column->addWidget(buildStatusBar());

    // The time is stamped before update(), which prints it in the status bar. Fonts are prepared
    // on entering the loading phase, while there is still time before the list is needed.
    connect(&vm_, &DuplicateFinderViewModel::phaseChanged, this, [this] {
        if (vm_.phase().kind == Phase::Kind::ready)
            lastReadyAt_ = QDateTime::currentDateTime();
        if (vm_.phase().kind == Phase::Kind::loading)
            prepareListFonts();
        update();
    });
    // These signals share one slot because update() works out the whole screen from the view
    // model's current state and needs to know nothing about what changed. Several of them in a row
    // only repeat the same result.
    for (auto signal :
         {&DuplicateFinderViewModel::busyChanged, &DuplicateFinderViewModel::findingsChanged,
          &DuplicateFinderViewModel::checkedChanged, &DuplicateFinderViewModel::actionReportChanged})
        connect(&vm_, signal, this, &DuplicateFinderContent::update);
    // Folder rows are rebuilt only when the sources change; update() just enables or disables
    // their buttons, so ticking a file doesn't recreate the sidebar.
    connect(&vm_, &DuplicateFinderViewModel::sourcesChanged, this, &DuplicateFinderContent::rebuildFolders);
    connect(&vm_, &DuplicateFinderViewModel::confirmationChanged, this,
            &DuplicateFinderContent::presentSheet);
    connect(&library_, &LibraryFolders::scanStateChanged, this, &DuplicateFinderContent::updateProgress);
    // Signals report changes only, so the state the view model already has is read once here.
    rebuildFolders();
    update();
}

QWidget* DuplicateFinderContent::buildSidebar() {
    auto* bar = new QWidget;
    bar->setFixedWidth(240);
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::AlternateBase);
    auto* l = new QVBoxLayout(bar);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 6);
    auto* title = caption(tr("FOLDERS"), true);
    title->setForegroundRole(QPalette::PlaceholderText);
    header->addWidget(title);
    header->addStretch();
    addFolder_ = new QToolButton;
    addFolder_->setIcon(Icons::symbol("plus"));
    addFolder_->setAutoRaise(true);
    addFolder_->setToolTip(tr("Add a music folder to scan for duplicates"));
    connect(addFolder_, &QToolButton::clicked, this, [this] { vm_.addFolder(); });
    header->addWidget(addFolder_);
    l->addLayout(header);
    noFolders_ = caption(tr("No folders yet.\nClick + to add one."));
    noFolders_->setContentsMargins(12, 0, 12, 0);
    noFolders_->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(noFolders_);
    folders_ = new QListWidget;
    folders_->setSelectionMode(QAbstractItemView::NoSelection);
    folders_->setFrameShape(QFrame::NoFrame);
    l->addWidget(folders_, 1);
    // With no folders the list is hidden and its stretch goes with it. This spacer then takes the
    // free height and keeps the bottom of the sidebar in place.
    l->addStretch();
    rescanAll_ = new QPushButton(Icons::symbol("arrow.clockwise"), tr("Rescan All"));
    connect(rescanAll_, &QPushButton::clicked, this, [this] { vm_.rescanAll(); });
    auto* foot = new QVBoxLayout;
    foot->setContentsMargins(8, 8, 8, 8);
    foot->addWidget(rescanAll_);
    l->addLayout(foot);
    return bar;
}

// Throws all the rows away and makes new ones, so nothing may keep a pointer to a row's widgets
// across a call. With no sources, the hint replaces both the list and Rescan All.
void DuplicateFinderContent::rebuildFolders() {
    folders_->clear();
    const auto sources = vm_.sources();
    for (const SourceItem& s : sources) {
        auto* item = new QListWidgetItem(folders_);
        auto* w = new QWidget;
        auto* row = new QHBoxLayout(w);
        row->setContentsMargins(6, 2, 6, 2);
        row->setSpacing(8);
        auto* icon = new QLabel;
        icon->setPixmap(Icons::symbol("folder").pixmap(16, 16));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(plain(qs(s.displayName)));
        auto* path = caption(QString());
        path->setForegroundRole(QPalette::PlaceholderText);
        // The path is cut in the middle to 150 pixels, measured in the caption's own smaller font,
        // so its start and its last folder both stay readable. The full path is in the tooltip.
        path->setText(path->fontMetrics().elidedText(qs(s.path), Qt::ElideMiddle, 150));
        // Unlike the labels, a tooltip has no plain text setting and would interpret markup, so
        // the path is escaped.
        path->setToolTip(qs(s.path).toHtmlEscaped());
        texts->addWidget(path);
        row->addLayout(texts, 1);
        auto* remove = new QToolButton;
        remove->setIcon(Icons::symbol("minus.circle"));
        remove->setAutoRaise(true);
        remove->setToolTip(tr("Remove this folder"));
        // A rebuild can happen during an operation, so a new button takes the busy state at once;
        // after that update() keeps it current.
        remove->setEnabled(!vm_.busy());
        // The lambda outlives this loop and the local list of sources, so it keeps its own copy of
        // the id.
        const KestruneSupport::UUID id = s.id;
        connect(remove, &QToolButton::clicked, this, [this, id] {
            // The row goes with the folder: remove it from the event loop, not from its own click.
            QTimer::singleShot(0, this, [this, id] { vm_.removeFolder(id); });
        });
        row->addWidget(remove);
        // A QListWidget doesn't size an item after the widget placed in it; without this hint the
        // row could cut off its two lines of text.
        item->setSizeHint(w->sizeHint());
        folders_->setItemWidget(item, w);
    }
    noFolders_->setVisible(sources.empty());
    folders_->setVisible(!sources.empty());
    rescanAll_->setVisible(!sources.empty());
}

QWidget* DuplicateFinderContent::buildTopBar() {
    auto* bar = new QWidget;
    auto* l = new QHBoxLayout(bar);
    l->setContentsMargins(10, 10, 10, 10);
    l->setSpacing(12);
    refresh_ = new QPushButton(Icons::symbol("arrow.clockwise"), tr("Refresh"));
    connect(refresh_, &QPushButton::clicked, this, [this] { vm_.refresh(); });
    l->addWidget(refresh_);
    showSuppressed_ = new QPushButton(Icons::symbol("eye"), tr("Show suppressed"));
    showSuppressed_->setCheckable(true);
    // The view model holds the setting; the button only passes on its new checked state.
    connect(showSuppressed_, &QPushButton::toggled, this, [this](bool on) { vm_.setShowSuppressed(on); });
    l->addWidget(showSuppressed_);
    counts_ = plain();
    counts_->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(counts_);
    l->addStretch();
    return bar;
}

// Builds the pages in the order of the Page enum. Only the widgets that change later are kept as
// members; the rest belong to their page and stay as made here.
QWidget* DuplicateFinderContent::buildContent() {
    pages_ = new QStackedWidget;
    pages_->addWidget(centredLabel(tr("Loading\u2026")));

    auto* progress = new QWidget;
    auto* pl = new QVBoxLayout(progress);
    pl->setContentsMargins(40, 40, 40, 40);
    pl->setSpacing(14);
    pl->addStretch();
    auto* symbol = new QLabel;
    symbol->setPixmap(
        Icons::symbol("waveform.path.ecg", palette().color(QPalette::Highlight)).pixmap(36, 36));
    symbol->setAlignment(Qt::AlignCenter);
    pl->addWidget(symbol);
    progressTitle_ = plain();
    QFont tf = progressTitle_->font();
    tf.setBold(true);
    tf.setPointSizeF(tf.pointSizeF() * 1.2);
    progressTitle_->setFont(tf);
    progressTitle_->setAlignment(Qt::AlignCenter);
    pl->addWidget(progressTitle_);
    progressBar_ = new QProgressBar;
    progressBar_->setMaximumWidth(360);
    progressBar_->setTextVisible(false);
    pl->addWidget(progressBar_, 0, Qt::AlignHCenter);
    progressDetail_ = plain();
    progressDetail_->setAlignment(Qt::AlignCenter);
    progressDetail_->setForegroundRole(QPalette::PlaceholderText);
    pl->addWidget(progressDetail_);
    pl->addStretch();
    pages_->addWidget(progress);

    auto* failed = new QWidget;
    auto* fl = new QVBoxLayout(failed);
    fl->setSpacing(8);
    fl->addStretch();
    auto* warn = new QLabel;
    warn->setPixmap(Icons::symbol("exclamationmark.triangle.fill", QColor(230, 130, 0)).pixmap(32, 32));
    warn->setAlignment(Qt::AlignCenter);
    fl->addWidget(warn);
    auto* ft = plain(tr("Duplicate finder failed"));
    QFont hf = ft->font();
    hf.setBold(true);
    ft->setFont(hf);
    ft->setAlignment(Qt::AlignCenter);
    fl->addWidget(ft);
    failedMessage_ = plain();
    failedMessage_->setWordWrap(true);
    failedMessage_->setAlignment(Qt::AlignCenter);
    failedMessage_->setForegroundRole(QPalette::PlaceholderText);
    fl->addWidget(failedMessage_);
    fl->addStretch();
    pages_->addWidget(failed);

    // Kept as a member although the empty page shows it, because update() disables it along with
    // the other controls while an operation runs.
    addMusicFolder_ = new QPushButton(tr("Add Music Folder\u2026"));
    addMusicFolder_->setDefault(true);
    connect(addMusicFolder_, &QPushButton::clicked, this, [this] { vm_.addFolder(); });
    pages_->addWidget(new EmptyStateView("folder.badge.plus", tr("No music folders added yet"),
                                         tr("Add a music folder to start finding duplicates."),
                                         addMusicFolder_));
    computeNow_ = new QPushButton(tr("Compute Fingerprints Now"));
    computeNow_->setDefault(true);
    connect(computeNow_, &QPushButton::clicked, this, [this] { vm_.computeFingerprintsNow(); });
    pages_->addWidget(
        new EmptyStateView("waveform.badge.magnifyingglass", tr("No fingerprints computed yet"),
                           tr("Acoustic fingerprints are needed to find duplicates. Computing is "
                              "one-time per file \u2014 results are cached."),
                           computeNow_));

    groups_ = new FindingsView;
    // The model is a child of the view and is deleted with it. It has to be set before the header
    // is configured below, since the column sections exist only once there is a model.
    model_ = new DuplicateGroupsModel(vm_, groups_);
    groups_->setModel(model_);
    groups_->setHeaderHidden(true);
    // Thousands of groups: every row is three lines high, so the list lays out without measuring each.
    groups_->setItemDelegate(new LinesDelegate(groups_, 3));
    // The view measures one row and uses its height for all, which holds only as long as the
    // delegate gives every kind of row the same height. A taller kind of row would be clipped.
    groups_->setUniformRowHeights(true);
    groups_->setWordWrap(true);
    groups_->setIconSize(QSize(16, 16));
    groups_->setSelectionMode(QAbstractItemView::NoSelection);
    groups_->setContextMenuPolicy(Qt::CustomContextMenu);
    // QTreeView stretches its last column by default. Turned off, the three narrow columns keep
    // their fixed widths and the main column takes all the remaining space.
    groups_->header()->setStretchLastSection(false);
    groups_->header()->setSectionResizeMode(DuplicateGroupsModel::mainColumn, QHeaderView::Stretch);
    groups_->header()->setSectionResizeMode(DuplicateGroupsModel::infoColumn, QHeaderView::Fixed);
    groups_->header()->resizeSection(DuplicateGroupsModel::infoColumn, 170);
    groups_->header()->setSectionResizeMode(DuplicateGroupsModel::actionColumn, QHeaderView::Fixed);
    groups_->header()->resizeSection(DuplicateGroupsModel::actionColumn, 36);
    groups_->header()->setSectionResizeMode(DuplicateGroupsModel::revealColumn, QHeaderView::Fixed);
    // The width comes from the translated word, so a longer translation still fits: text 40 pixels
    // wide gives a column of 56.
    groups_->header()->resizeSection(DuplicateGroupsModel::revealColumn,
                                     groups_->fontMetrics().horizontalAdvance(tr("Reveal")) + 16);
    groups_->setRootIsDecorated(false);
    connect(groups_, &QTreeView::clicked, this, &DuplicateFinderContent::activate);
    connect(groups_, &QTreeView::customContextMenuRequested, this, &DuplicateFinderContent::showContextMenu);
    pages_->addWidget(groups_);

    auto* none = new QWidget;
    auto* nl = new QVBoxLayout(none);
    nl->setContentsMargins(40, 40, 40, 40);
    nl->setSpacing(8);
    nl->addStretch();
    auto* seal = new QLabel;
    seal->setPixmap(Icons::symbol("checkmark.seal.fill", QColor(30, 140, 60)).pixmap(44, 44));
    seal->setAlignment(Qt::AlignCenter);
    nl->addWidget(seal);
    auto* noneText = plain(tr("No duplicates found."));
    noneText->setFont(hf);
    noneText->setAlignment(Qt::AlignCenter);
    nl->addWidget(noneText);
    nl->addStretch();
    pages_->addWidget(none);
    return pages_;
}

// The report sits outside bottom_, so the result of an action can stay in view after the selection
// is empty and the bar with the move buttons is hidden.
QWidget* DuplicateFinderContent::buildBottom() {
    auto* box = new QWidget;
    auto* outer = new QVBoxLayout(box);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    report_ = plain();
    report_->setWordWrap(true);
    report_->setContentsMargins(10, 6, 10, 6);
    outer->addWidget(report_);
    bottom_ = new QWidget;
    auto* bl = new QVBoxLayout(bottom_);
    bl->setContentsMargins(0, 0, 0, 0);
    bl->setSpacing(0);
    bl->addWidget(dividerLine(Qt::Horizontal));
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(10, 10, 10, 10);
    selection_ = plain();
    bar->addWidget(selection_);
    bar->addStretch();
    moveToReview_ = new QPushButton(tr("Move to Review Folder"));
    connect(moveToReview_, &QPushButton::clicked, this, [this] { vm_.requestMoveToReview(); });
    bar->addWidget(moveToReview_);
    moveToTrash_ = new QPushButton(tr("Move to Trash"));
    // A style sheet background replaces the platform's own drawing of the button, the greyed state
    // included, so the disabled colour has to be given as well.
    moveToTrash_->setStyleSheet(
        QStringLiteral("QPushButton { background: #c81e1e; color: white; padding: 4px 12px; }"
                       "QPushButton:disabled { background: #d9a0a0; }"));
    connect(moveToTrash_, &QPushButton::clicked, this, [this] { vm_.requestMoveToTrash(); });
    bar->addWidget(moveToTrash_);
    bl->addLayout(bar);
    outer->addWidget(bottom_);
    return box;
}

QWidget* DuplicateFinderContent::buildStatusBar() {
    auto* bar = new QWidget;
    auto* l = new QHBoxLayout(bar);
    l->setContentsMargins(12, 6, 12, 6);
    l->setSpacing(12);
    statusIcon_ = new QLabel;
    l->addWidget(statusIcon_);
    status_ = caption(QString());
    status_->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(status_);
    l->addStretch();
    lastRefresh_ = caption(QString());
    lastRefresh_->setForegroundRole(QPalette::PlaceholderText);
    l->addWidget(lastRefresh_);
    return bar;
}

// Sets the page, texts, enabled states and status icon from the view model's current state. It may
// run at any moment and repeatedly, so each part must give the same result when nothing has
// changed. It hides QWidget::update(), so a call to update() on this class does this work and is
// not merely a repaint request.
void DuplicateFinderContent::update() {
    const Phase& phase = vm_.phase();
    const bool busy = vm_.busy();
    const bool ready = phase.kind == Phase::Kind::ready;
    const bool listsSomething = !vm_.acousticGroups().empty() || !vm_.nameCollisions().empty();
    switch (phase.kind) {
    case Phase::Kind::idle:
    case Phase::Kind::loading:
        pages_->setCurrentIndex(loadingPage);
        break;
    case Phase::Kind::computingFingerprints:
        pages_->setCurrentIndex(progressPage);
        break;
    case Phase::Kind::failed:
        failedMessage_->setText(qs(phase.message));
        pages_->setCurrentIndex(failedPage);
        break;
    case Phase::Kind::noTracks:
        pages_->setCurrentIndex(noTracksPage);
        break;
    case Phase::Kind::noFingerprints:
        pages_->setCurrentIndex(noFingerprintsPage);
        break;
    case Phase::Kind::ready:
        // Once the list is showing it is left alone: going through showListNextFrame() for each
        // ticked file would stop the area's painting for a moment every time. When the last
        // finding goes, the page changes at once.
        if (listsSomething && pages_->currentIndex() != listPage)
            showListNextFrame();
        else if (!listsSomething)
            pages_->setCurrentIndex(noDuplicatesPage);
        break;
    }
    // Needed here besides the scan signal, because the processed and total counts belong to the
    // view model's phase and change with it.
    updateProgress();
    counts_->setVisible(ready);
    counts_->setText(qs(
        fmt::format("{} \u00B7 {}",
                    Formatters::counted(vm_.acousticGroups().size(), "duplicate group", "duplicate groups"),
                    Formatters::counted(vm_.nameCollisions().size(), "name collision", "name collisions"))));

    // One operation at a time: its controls wait for it.
    for (QWidget* w :
         std::initializer_list<QWidget*>{addFolder_, rescanAll_, refresh_, showSuppressed_, addMusicFolder_,
                                         computeNow_, moveToReview_, moveToTrash_})
        w->setEnabled(!busy);
    // The remove buttons have no members of their own, since rebuildFolders() replaces them, so
    // they are looked up among the list's children.
    for (auto* button : folders_->findChildren<QToolButton*>())
        button->setEnabled(!busy);

    // A selection can outlast the ready phase: with 3 files ticked, a new refresh hides the bar
    // until the findings are ready again.
    bottom_->setVisible(ready && vm_.totalSelectedCount() > 0);
    selection_->setText(qs(fmt::format("{} selected \u00B7 {} to recover", vm_.totalSelectedCount(),
                                       Formatters::fileSize(vm_.totalBytesSelected()))));
    const auto& report = vm_.lastActionReport();
    report_->setVisible(report.has_value());
    if (report) {
        report_->setText(DuplicateStatusText::actionReport(*report));
        // The empty style sheet matters: it clears the red left by an earlier report with failures
        // when the next one has none.
        report_->setStyleSheet(report->failed > 0 || report->recordError ? QStringLiteral("color: #b42318;")
                                                                         : QString());
    }

    status_->setText(DuplicateStatusText::status(phase, vm_.trackCount(), vm_.acousticGroups().size(),
                                                 vm_.nameCollisions().size()));
    const char* icon = "circle";
    QColor color(150, 150, 150);
    switch (phase.kind) {
    case Phase::Kind::loading:
    case Phase::Kind::computingFingerprints:
        icon = "arrow.clockwise";
        color = palette().color(QPalette::WindowText);
        break;
    case Phase::Kind::failed:
        icon = "exclamationmark.triangle.fill";
        color = QColor(230, 130, 0);
        break;
    case Phase::Kind::ready:
        icon = "checkmark.circle.fill";
        color = QColor(30, 140, 60);
        break;
    // The idle phase and the two empty ones keep the grey circle set above.
    default:
        break;
    }
    // Drawn again only when it changes: update() runs on each of a refresh's signals.
    if (icon != statusIconShown_ || color != statusColorShown_) {
        statusIcon_->setPixmap(Icons::symbol(icon, color).pixmap(14, 14));
        statusIconShown_ = icon;
        statusColorShown_ = color;
    }
    // The optional stays empty until the first ready phase, so no time is shown before that; a
    // later failure leaves the last good time standing.
    lastRefresh_->setVisible(lastReadyAt_.has_value());
    if (lastReadyAt_)
        lastRefresh_->setText(
            tr("Last refresh %1").arg(QLocale().toString(lastReadyAt_->time(), QLocale::ShortFormat)));
}

// The list's first paint made every glyph of each of its fonts (a section's, a file's lines, the
// scores') at once: several milliseconds of the GUI thread at the end of the first refresh. While
// that refresh runs the GUI thread mostly waits: the fonts draw their glyphs then, one font at a
// time, a few frames apart, so that no two of them block the event loop together.
void DuplicateFinderContent::prepareListFonts() {
    if (!fontsToPrepare_.empty() || listFontsPrepared_)
        return;
    listFontsPrepared_ = true;
    const QFont itemFont = groups_->font();
    fontsToPrepare_ = LinesDelegate::fonts(itemFont);
    // The model's fonts set only some attributes; resolve() fills in the others from the view's
    // font, so that the prepared fonts match the ones used in the rows.
    for (const QFont& f : DuplicateGroupsModel::fonts())
        fontsToPrepare_.push_back(f.resolve(itemFont));
    prepareNextFont();
}

// Each call draws one font after 40 ms and then arms the timer for the next, so five fonts are
// done at about 40, 80, 120, 160 and 200 ms. The chain ends when the queue is empty, and also if
// the screen is destroyed, which cancels the pending timer.
void DuplicateFinderContent::prepareNextFont() {
    QTimer::singleShot(40, this, [this] {
        if (fontsToPrepare_.empty())
            return;
        LinesDelegate::drawGlyphsOnce(fontsToPrepare_.takeFirst());
        if (!fontsToPrepare_.empty())
            prepareNextFont();
    });
}

// The list comes into view laid out now and painted a frame later: its first paint (several
// milliseconds for a screenful of findings) and the turn that shows it (the page, its layout, the
// bars' texts) are blocks of their own, and input that comes between them is handled between them.
// Meanwhile the pages' area keeps what it showed (no empty frame).
void DuplicateFinderContent::showListNextFrame() {
    // Updates must be off before the page changes, or the list would be painted in this same turn.
    // Turning them on again requests the repaint by itself. The timer belongs to pages_, so it
    // can't fire on a deleted widget, and it restores updates even if another page has been chosen
    // in the meantime.
    pages_->setUpdatesEnabled(false);
    pages_->setCurrentIndex(listPage);
    QTimer::singleShot(16, pages_, [pages = pages_] { pages->setUpdatesEnabled(true); });
}

// Called by update() and by the library's scan signal. Scans also happen in other phases, when
// this page is hidden, so those calls return before touching a widget.
void DuplicateFinderContent::updateProgress() {
    const Phase& phase = vm_.phase();
    if (phase.kind != Phase::Kind::computingFingerprints)
        return;
    const ScanPhase& scan = library_.scanPhase();
    progressTitle_->setText(DuplicateStatusText::progressTitle(phase.processed, phase.total, scan));
    progressDetail_->setText(DuplicateStatusText::progressDetail(
        phase.processed, phase.total, scan, library_.filesPerSecond(), library_.estimatedSecondsRemaining()));
    // The fingerprint count comes first: 100 of 400 fills a quarter of the bar. While that total
    // is still 0, a running scan with a known total is used instead, so 50 of 200 files scanned
    // also shows a quarter. With neither, the bar only shows activity, because a range of 0 to 0
    // makes QProgressBar indeterminate.
    if (phase.total >= 1) {
        progressBar_->setRange(0, phase.total);
        progressBar_->setValue(phase.processed);
    } else if (scan.kind == ScanPhase::Kind::scanning && scan.total && *scan.total > 0) {
        progressBar_->setRange(0, *scan.total);
        progressBar_->setValue(scan.processed);
    } else {
        progressBar_->setRange(0, 0); // indeterminate
    }
}

// The number is a position in the Page enum, for example 5 while the list is chosen, even during
// the frame in which it is not yet painted.
int DuplicateFinderContent::page() const {
    return pages_->currentIndex();
}
QString DuplicateFinderContent::statusLineText() const {
    return status_->text();
}
// A hidden label still holds its last text, so visibility is checked first and hidden counts read
// as empty. isVisibleTo() asks whether the label would show if this screen did, so the answer
// doesn't depend on the window being open.
QString DuplicateFinderContent::topBarCountText() const {
    return counts_->isVisibleTo(const_cast<DuplicateFinderContent*>(this)) ? counts_->text() : QString();
}
QString DuplicateFinderContent::progressTitleText() const {
    return progressTitle_->text();
}
QString DuplicateFinderContent::progressDetailText() const {
    return progressDetail_->text();
}
// Returns the text even while the bar is hidden; bottomBarVisible() tells whether it is shown.
QString DuplicateFinderContent::selectionText() const {
    return selection_->text();
}
QString DuplicateFinderContent::reportText() const {
    return report_->isVisibleTo(const_cast<DuplicateFinderContent*>(this)) ? report_->text() : QString();
}
bool DuplicateFinderContent::bottomBarVisible() const {
    return bottom_->isVisibleTo(const_cast<DuplicateFinderContent*>(this));
}

// Opens or closes the sheet to match the view model's confirmation. The sheet's callbacks only
// call the view model; the sheet goes away when confirmationChanged arrives with nothing left to
// confirm.
void DuplicateFinderContent::presentSheet() {
    const auto& kind = vm_.presentingConfirmation();
    if (!kind) {
        if (DuplicateConfirmationSheet* done = sheet_.data()) {
            // The pointer is cleared before the sheet is hidden, so a new confirmation can open
            // its own sheet while the old one is still waiting to be deleted.
            sheet_.clear();
            done->hide();
            // It may be in the middle of its own button's click.
            done->deleteLater();
        }
        return;
    }
    // A repeated signal while a sheet is open keeps that sheet, with the tracks and destination it
    // was made with.
    if (sheet_)
        return;
    DuplicateConfirmationSheet::Destination destination;
    destination.kind = kind->kind == DuplicateFinderViewModel::ConfirmationKind::Kind::trash
                           ? DuplicateConfirmationSheet::Destination::Kind::trash
                           : DuplicateConfirmationSheet::Destination::Kind::reviewFolder;
    destination.folder = kind->folder;
    // kind refers to the view model's own state, which can be reset before or during the callback.
    // The lambda therefore carries a copy, and the action runs with exactly what the sheet showed.
    const auto confirmation = *kind;
    sheet_ = new DuplicateConfirmationSheet(
        destination, vm_.pendingActionTracks(), [this] { vm_.cancelConfirmation(); },
        [this, confirmation](ConflictStrategy strategy) { vm_.performAction(confirmation, strategy); }, this);
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->show();
}

// Maps a click to an action by the kind of row and the column; combinations not listed do nothing.
// The info column answers only for files in acoustic groups, and the reveal column only for files
// in name collisions.
void DuplicateFinderContent::activate(const QModelIndex& index) {
    const Kind kind = model_->kind(index);
    if ((kind == Kind::group || kind == Kind::collision) &&
        index.column() == DuplicateGroupsModel::mainColumn) {
        model_->toggleCollapsed(index);
        return;
    }
    if (kind == Kind::file && index.column() == DuplicateGroupsModel::actionColumn) {
        if (const Track* t = model_->track(index))
            emit playRequested(*t);
        return;
    }
    if (kind == Kind::file && index.column() == DuplicateGroupsModel::revealColumn &&
        model_->inCollision(index)) {
        if (const Track* t = model_->track(index))
            desktop_.reveal(t->fingerprint.absolutePath);
        return;
    }
    if (kind == Kind::file && index.column() == DuplicateGroupsModel::infoColumn &&
        !model_->inCollision(index)) {
        const Track* t = model_->track(index);
        if (!t)
            return;
        // A file without a score opens nothing. The breakdown is copied into display strings, so
        // the popover doesn't depend on the score table, which a later refresh may change.
        auto score = vm_.scoresByID().find(t->id);
        if (score == vm_.scoresByID().end())
            return;
        std::vector<ScoreBreakdownPopover::Component> parts;
        for (const auto& c : score->second.breakdown)
            parts.push_back({qs(c.name), c.points, qs(c.detail)});
        auto* popover = new ScoreBreakdownPopover(score->second.total, parts, this);
        // Nothing here keeps a pointer to the popover, so it deletes itself when closed.
        popover->setAttribute(Qt::WA_DeleteOnClose);
        const QRect cell = groups_->visualRect(index);
        popover->move(groups_->viewport()->mapToGlobal(cell.topLeft()) - QPoint(popover->width(), 0));
        popover->show();
        return;
    }
    if ((kind == Kind::group || kind == Kind::collision) &&
        index.column() == DuplicateGroupsModel::actionColumn) {
        const bool suppressed = kind == Kind::group ? vm_.isSuppressedGroup(model_->findingID(index))
                                                    : vm_.isSuppressedCollision(model_->findingID(index));
        if (suppressed)
            return;
        QMenu menu;
        // exec() runs its own event loop, and the findings can change while the menu is open. A
        // persistent index follows its row, or becomes invalid if the row goes, where a plain
        // QModelIndex would be left stale.
        const QPersistentModelIndex target(index);
        menu.addAction(kind == Kind::group ? tr("Suppress this group") : tr("Mark as intentional (suppress)"),
                       this, [this, target] { suppress(target); });
        menu.exec(QCursor::pos());
    }
}

// Both menus end here. The row is read again at this point, since it may have gone while the menu
// was open; an empty id ends the call before the view model is asked.
void DuplicateFinderContent::suppress(const QModelIndex& index) {
    const std::string id = model_->findingID(index);
    if (id.empty())
        return;
    if (model_->kind(index) == Kind::group)
        vm_.suppressGroup(id);
    else
        vm_.suppressCollision(id);
}

// Files get reveal and load; groups and collisions get suppression, unless they are already
// suppressed or an operation is running. The other rows, headings and notes among them, get no
// menu.
void DuplicateFinderContent::showContextMenu(const QPoint& pos) {
    const QModelIndex index = groups_->indexAt(pos);
    const Kind kind = model_->kind(index);
    QMenu menu;
    if (kind == Kind::file) {
        const Track* t = model_->track(index);
        if (!t)
            return;
        // A copy, because the pointer leads into data that may be replaced while the menu is open,
        // and the actions run only after a choice is made.
        const Track track = *t;
        menu.addAction(tr("Reveal in File Manager"), this,
                       [this, track] { desktop_.reveal(track.fingerprint.absolutePath); });
        menu.addAction(tr("Load in Player"), this, [this, track] { emit loadInPlayerRequested(track); });
    } else if (kind == Kind::group || kind == Kind::collision) {
        const bool suppressed = kind == Kind::group ? vm_.isSuppressedGroup(model_->findingID(index))
                                                    : vm_.isSuppressedCollision(model_->findingID(index));
        if (suppressed || vm_.busy())
            return;
        // A right click can land on any column, so the target is moved to the row's first cell
        // before it is kept.
        const QPersistentModelIndex target(index.siblingAtColumn(0));
        menu.addAction(kind == Kind::group ? tr("Suppress this group") : tr("Mark as intentional (suppress)"),
                       this, [this, target] { suppress(target); });
    } else {
        return;
    }
    // The position arrives in viewport coordinates, so it is mapped through the viewport rather
    // than through the view, whose frame would shift it.
    menu.exec(groups_->viewport()->mapToGlobal(pos));
}
