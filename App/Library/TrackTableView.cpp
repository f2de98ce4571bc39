/*
 * Shows the library's tracks in a tree under a scan banner, swapping in an empty-state page when
 * there is nothing to list. Library signals drive everything: a changed track list rebuilds the
 * model's keys and rows, a changed filter or search only refreshes the rows, and the stack's page
 * is then picked from the result. Row clicks go back to the library as the selected track, and
 * menu actions leave as signals or run as one file job at a time. The sort order lives in the
 * settings, while collapsed folders are held by path, so they outlast a model reset.
 */
#include "App/Library/TrackTableView.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>

#include <algorithm>
#include <array>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include "App/Shared/EmptyStateView.h"
#include "App/Shared/Icons.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/ScanProgressBanner.h"
#include "App/Library/TrackCellDelegate.h"
#include "App/Library/TrackTableModel.h"
#include "KestruneCore/Services/FileActions/FileActionJob.h"

using namespace KestruneCore;

namespace {

// The settings keep the sort order by column name ("bpm", "-grade" for descending), so that a column
// added or moved later does not change what an earlier launch chose.
constexpr std::array<const char*, TrackTableModel::kColumnCount> kColumnNames = {
    "name", "format", "bitrate", "sample",   "bitDepth", "bpm",
    "key",  "genre",  "cutoff",  "duration", "loudness", "grade"};

// The inverse of sortOrderFromStored, with the leading column first. Grade descending, then name
// ascending, becomes "-grade", "name". kColumnNames is indexed by the enum value, so its order
// must match TrackTableModel::Column.
QStringList storedSortOrder(const std::vector<TrackTableModel::SortKey>& order) {
    QStringList out;
    for (const auto& key : order)
        out << (key.ascending ? QString() : QStringLiteral("-")) +
                   QString::fromLatin1(kColumnNames[key.column]);
    return out;
}

// Unknown names are left out; nothing usable gives nothing.
std::vector<TrackTableModel::SortKey> sortOrderFromStored(const QStringList& stored) {
    std::vector<TrackTableModel::SortKey> order;
    // Each name is taken by copy because the minus sign is cut off before the lookup.
    for (QString name : stored) {
        const bool ascending = !name.startsWith('-');
        if (!ascending)
            name.remove(0, 1);
        const auto* at = std::find(kColumnNames.begin(), kColumnNames.end(), name.toStdString());
        if (at == kColumnNames.end())
            continue;
        const auto column = static_cast<TrackTableModel::Column>(at - kColumnNames.begin());
        // A column counts once, at its first and strongest place: "-grade", "bpm", "grade" gives
        // grade descending, then bpm ascending, and the last entry is dropped.
        if (std::none_of(order.begin(), order.end(), [&](const auto& k) { return k.column == column; }))
            order.push_back({column, ascending});
    }
    return order;
}

// The Track column takes the room the others leave but never less than its own width: a narrow
// table scrolls sideways instead of cutting the names down to a letter.
class NameColumnFitter : public QObject {
public:
    // Parented to the tree, so the fitter is deleted with it and the reference it holds stays
    // valid.
    NameColumnFitter(QTreeView& tree, int minimumWidth)
        : QObject(&tree), tree_(tree), minimumWidth_(minimumWidth) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            fit();
        // The resize is only observed. Passing it on lets the viewport still handle it.
        return QObject::eventFilter(watched, event);
    }

private:
    // With the starting widths the other columns add up to 838. A viewport of 1400 gives the name
    // column 562; one of 1000 would leave 162, so the column keeps its minimum of 300 and the
    // table scrolls. Hidden columns take no room and are not counted.
    void fit() {
        QHeaderView* header = tree_.header();
        int others = 0;
        for (int c = 0; c < header->count(); ++c)
            if (c != TrackTableModel::name && !header->isSectionHidden(c))
                others += header->sectionSize(c);
        header->resizeSection(TrackTableModel::name,
                              std::max(minimumWidth_, tree_.viewport()->width() - others));
    }

    QTreeView& tree_;
    int minimumWidth_;
};

} // namespace

// The order matters: the model must exist before makeTree attaches it, and grouping needs the
// tree. updateContent comes last because it can select any of the five pages, which must all have
// been added by then.
TrackTableView::TrackTableView(LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), library_(library) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    banner_ = new ScanProgressBanner(library_);
    layout->addWidget(banner_);
    stack_ = new QStackedWidget;
    layout->addWidget(stack_, 1);
    model_ = new TrackTableModel(library_, this);
    // The stack's pages in the order of contentCase().
    stack_->addWidget(makeTree());
    addEmptyStates();
    followLibrary();
    QSettings settings;
    setGroupByFolder(settings.value(kGroupByFolderKey, false).toBool());
    updateContent();
}

// setModel comes before the rest that depends on it: the header has no sections to size without a
// model, and setModel gives the view a new selection model, so a selectionChanged connection made
// earlier would listen to the old one.
QTreeView* TrackTableView::makeTree() {
    tree_ = new QTreeView;
    tree_->setModel(model_);
    tree_->setItemDelegate(new TrackCellDelegate(library_, tree_));
    tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tree_->setAlternatingRowColors(true);
    tree_->setUniformRowHeights(false);
    tree_->setRootIsDecorated(false);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    setUpColumns();
    connect(tree_, &QWidget::customContextMenuRequested, this, &TrackTableView::showContextMenu);
    connect(tree_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // A double click can land in any column, so the row's first cell is looked up. Rows
        // without a track, such as folder headers, give nothing and are ignored.
        if (auto ti = model_->trackIndex(index.siblingAtColumn(0)))
            emit loadInPlayerRequested(library_.tracks()[*ti]);
    });
    // Connected after setModel, so the view has already dropped its expansion state for the reset
    // when restoreExpansion puts it back.
    connect(model_, &QAbstractItemModel::modelReset, this, &TrackTableView::restoreExpansion);
    // Records a folder the user closed or opened. Changes made by restoreExpansion, a flat table
    // and rows below the top level are skipped. The folder's path is kept rather than its row,
    // since a new sort or scan can move the group to another row.
    auto remember = [this](const QModelIndex& index, bool collapsed) {
        if (restoring_ || !model_->grouped() || index.parent().isValid())
            return;
        const auto& groups = model_->groups();
        if (index.row() < 0 || index.row() >= static_cast<int>(groups.size()))
            return;
        const std::string& id = groups[static_cast<std::size_t>(index.row())].folderPath;
        if (collapsed)
            collapsedFolders_.insert(id);
        else
            collapsedFolders_.erase(id);
    };
    connect(tree_, &QTreeView::collapsed, this, [remember](const QModelIndex& i) { remember(i, true); });
    connect(tree_, &QTreeView::expanded, this, [remember](const QModelIndex& i) { remember(i, false); });
    connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const auto rows = tree_->selectionModel()->selectedRows();
        std::vector<std::size_t> tracks;
        for (const auto& r : rows)
            if (auto ti = model_->trackIndex(r))
                tracks.push_back(*ti);
        // Exactly one selected track becomes the library's selected track and none clears it. With
        // two or more, the library keeps the one it had.
        if (tracks.size() == 1)
            library_.setSelectedTrackID(library_.tracks()[tracks.front()].id);
        else if (tracks.empty())
            library_.setSelectedTrackID(std::nullopt);
        // Loading the selected track into the player belongs to the player, which plugs in here.
    });
    return tree_;
}

// The columns' widths and the sort order, which a click on a column's header changes and the
// settings keep.
void TrackTableView::setUpColumns() {
    QHeaderView* header = tree_->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // With no usable stored order the model keeps its own default, grade then name, so the order
    // is never set to an empty list here.
    if (auto order = sortOrderFromStored(QSettings().value(kSortOrderKey).toStringList()); !order.empty())
        model_->setSortOrder(std::move(order));
    showSortIndicator();
    // One width per column, in the order of TrackTableModel::Column. A column added to the enum
    // needs an entry here too, because the loop reads kColumnCount of them.
    const int widths[] = {300, 60, 74, 64, 64, 64, 76, 90, 78, 64, 84, 120};
    for (int c = 0; c < TrackTableModel::kColumnCount; ++c)
        header->resizeSection(c, widths[c]);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(56);
    // The first width, 300, is also the least the name column may shrink to. The filter sits on
    // the viewport because its width, without the scroll bar, is what the columns share.
    tree_->viewport()->installEventFilter(new NameColumnFitter(*tree_, widths[TrackTableModel::name]));
    // The model decides whether the click picks a new leading column or reverses the current one,
    // so the arrow and the stored order are both read back from it after the sort.
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        model_->sortByColumn(static_cast<TrackTableModel::Column>(section));
        showSortIndicator();
        QSettings().setValue(kSortOrderKey, storedSortOrder(model_->sortOrder()));
    });
}

// What shows instead of an empty table, each with the one action that fills it.
void TrackTableView::addEmptyStates() {
    auto* addButton = new QPushButton(tr("Add Folder"));
    connect(addButton, &QPushButton::clicked, this, [this] { library_.promptAddFolder(SourceKind::source); });
    addFolderState_ = new EmptyStateView(
        "folder.badge.plus", tr("Add a music folder to begin"),
        tr("Pick a folder and the app will scan every track to find low-quality files."), addButton);
    stack_->addWidget(addFolderState_);
    scanningState_ = new EmptyStateView("magnifyingglass", tr("Scanning\u2026"),
                                        tr("Files will appear here as they're discovered."));
    stack_->addWidget(scanningState_);
    auto* scanButton = new QPushButton(Icons::symbol("magnifyingglass"), tr("Scan"));
    connect(scanButton, &QPushButton::clicked, this, [this] { library_.scanSelectedSource(false); });
    connect(&library_, &LibraryViewModel::selectedSourceIDChanged, scanButton,
            [this, scanButton] { scanButton->setEnabled(library_.selectedSourceID().has_value()); });
    // The signal reports later changes only, so the button's first state is set by hand.
    scanButton->setEnabled(library_.selectedSourceID().has_value());
    readyState_ =
        new EmptyStateView("magnifyingglass", tr("Ready to scan"),
                           tr("Click Scan in the toolbar to analyse the selected folder."), scanButton);
    stack_->addWidget(readyState_);
    auto* clearSearch = new QPushButton(tr("Clear Search"));
    connect(clearSearch, &QPushButton::clicked, this, [this] { library_.setSearchText({}); });
    noMatchesState_ = new EmptyStateView("magnifyingglass", tr("No matches"),
                                         tr("No track matches the search."), clearSearch);
    stack_->addWidget(noMatchesState_);
}

// Qt runs the slots of one signal in the order they were connected, and several connections here
// rely on that. Keep their order when adding to them.
void TrackTableView::followLibrary() {
    // While a scan streams tracks in, the table is rebuilt at most a few times a second; at
    // other times at once.
    auto* rebuild = new QTimer(this);
    rebuild->setSingleShot(true);
    rebuild->setInterval(250);
    connect(rebuild, &QTimer::timeout, this, &TrackTableView::rebuildRows);
    connect(&library_, &LibraryViewModel::tracksChanged, this, [this, rebuild] {
        if (!library_.isScanning()) {
            rebuild->stop();
            rebuildRows();
        } else if (!rebuild->isActive()) {
            // A running timer is left alone, not restarted, so a steady stream cannot put the
            // rebuild off for ever. Tracks arriving at 0, 100 and 200 ms share one rebuild at
            // about 250 ms, and one at 300 ms starts the next wait.
            rebuild->start();
        }
    });
    connect(&library_, &LibraryViewModel::scanStateChanged, this, [this, rebuild] {
        // A rebuild still waiting when the scan ends is done now, so the last tracks do not wait
        // out the timer. With no timer running there is nothing left to show.
        if (!library_.isScanning() && rebuild->isActive()) {
            rebuild->stop();
            rebuildRows();
        }
    });
    connect(&library_, &LibraryViewModel::gradesChanged, model_, &TrackTableModel::updateGrades);
    connect(&library_, &LibraryViewModel::filterChanged, model_, &TrackTableModel::refresh);
    connect(&library_, &LibraryViewModel::searchTextChanged, model_, &TrackTableModel::refresh);
    // Connected after the model's refresh on the same signals, because contentCase reads the
    // model's rows and would otherwise judge the previous ones.
    connect(&library_, &LibraryViewModel::filterChanged, this, &TrackTableView::updateContent);
    connect(&library_, &LibraryViewModel::searchTextChanged, this, &TrackTableView::updateContent);
    connect(&library_, &LibraryViewModel::compatibilityChanged, this, [this] {
        // Only the unsupported filter picks its rows by compatibility. Under other filters the
        // same rows stay and a repaint is enough.
        if (library_.filter().kind == TrackFilter::Kind::unsupported) {
            model_->refresh();
            updateContent();
        }
        tree_->viewport()->update();
    });
    connect(&library_, &LibraryViewModel::sourcesChanged, this, &TrackTableView::updateContent);
    // A trash or move from the table records what it did in the library's store before it closes;
    // its result is still shown.
    connect(&library_.store(), &LibraryStore::storeClosing, this, [this] {
        if (auto* job = fileAction_ ? fileAction_->job() : nullptr)
            job->stopAndWait();
    });
    connect(&library_, &LibraryViewModel::scanStateChanged, this, &TrackTableView::updateContent);
}

// The rows are positions into the library's track list, so they must be recomputed when that list
// changes, before updateContent looks at them.
void TrackTableView::rebuildRows() {
    model_->rebuildKeys();
    updateContent();
}

// Needs a sort order with at least one key, since front() on an empty vector is undefined. Only
// the leading key gets an arrow; the tie-breaking ones are not shown.
void TrackTableView::showSortIndicator() {
    const auto& lead = model_->sortOrder().front();
    tree_->header()->setSortIndicator(lead.column, lead.ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// The model switches first, as restoreExpansion returns at once while it is flat. Applying the
// expansion again after a reset has already done so changes nothing.
void TrackTableView::setGroupByFolder(bool on) {
    model_->setGrouped(on);
    tree_->setRootIsDecorated(on);
    restoreExpansion();
}

void TrackTableView::restoreExpansion() {
    if (!model_->grouped())
        return;
    // setExpanded emits the same signals as a user's click. The flag stops them from being
    // recorded as the user's choice.
    restoring_ = true;
    const auto& groups = model_->groups();
    // A section header spans the row, so that its name, path, chips and count have the table's
    // width rather than the first column's.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        tree_->setFirstColumnSpanned(static_cast<int>(g), QModelIndex(), true);
        // Folders are open unless recorded as collapsed, so one that a scan has just found starts
        // open.
        tree_->setExpanded(model_->index(static_cast<int>(g), 0),
                           !collapsedFolders_.contains(groups[g].folderPath));
    }
    restoring_ = false;
}

// The numbers are positions in the stack: 0 the table, 1 add a folder, 2 scanning, 3 ready to
// scan, 4 no matches. Listed tracks come first, so a rescan keeps the table in view. If a filter
// alone hides every track, with no search text, the result is 0 and the table is shown blank.
int TrackTableView::contentCase() const {
    // A search that hides every track says so instead of leaving a blank table.
    if (!library_.tracks().empty())
        return !library_.searchText().empty() && model_->rows().empty() ? 4 : 0;
    if (library_.librarySources().empty())
        return 1;
    if (library_.isScanning())
        return 2;
    return 3;
}

void TrackTableView::updateContent() {
    stack_->setCurrentIndex(contentCase());
}

QMenu* TrackTableView::makeContextMenu(const QPoint& pos) {
    const QModelIndex clicked = tree_->indexAt(pos);
    std::vector<std::size_t> ids;
    if (auto ti = model_->trackIndex(clicked.siblingAtColumn(0))) {
        // A click inside the selection acts on all selected tracks, a click outside it on the
        // clicked track alone. On a folder header or empty space ids stays empty and the track
        // actions are disabled.
        if (tree_->selectionModel()->isRowSelected(clicked.row(), clicked.parent())) {
            for (const auto& r : tree_->selectionModel()->selectedRows())
                if (auto t = model_->trackIndex(r))
                    ids.push_back(*t);
        } else {
            ids.push_back(*ti);
        }
    }
    // Three tracks give "Send 3 to Converter", a single one "Send to Converter".
    const QString suffix = ids.size() > 1 ? QStringLiteral(" %1").arg(ids.size()) : QString();
    // The tracks are copied, because positions could point at other tracks if the library's list
    // changes while the menu is open.
    std::vector<Track> tracks;
    tracks.reserve(ids.size());
    for (std::size_t i : ids)
        tracks.push_back(library_.tracks()[i]);
    auto* menu = new QMenu(this);
    menu->addAction(tr("Send%1 to Converter").arg(suffix), this,
                    [this, tracks] { emit sendToConverterRequested(tracks); })
        ->setEnabled(!tracks.empty());
    // Copy and trash carry IDs only and look the tracks up when they start, so they work on the
    // library's state at that moment.
    std::set<KestruneSupport::UUID> trackIDs;
    for (const Track& t : tracks)
        trackIDs.insert(t.id);
    // One copy or trash at a time.
    menu->addAction(tr("Copy%1 to Folder\u2026").arg(suffix), this,
                    [this, trackIDs] { presentCopyPicker(trackIDs); })
        ->setEnabled(!tracks.empty() && !isFileActionRunning());
    menu->addAction(tr("Move%1 to Trash").arg(suffix), this, [this, trackIDs] { confirmTrash(trackIDs); })
        ->setEnabled(!tracks.empty() && !isFileActionRunning());
    menu->addSeparator();
    if (!tracks.empty()) {
        // The actions for a single file take the first of the gathered tracks.
        const Track track = tracks.front();
        menu->addAction(tr("Load in Player"), this, [this, track] { emit loadInPlayerRequested(track); });
        menu->addAction(tr("Reveal in File Manager"), this,
                        [this, track] { library_.desktop().reveal(track.fingerprint.absolutePath); });
        menu->addAction(tr("Copy Path"), this, [track] {
            QApplication::clipboard()->clear();
            QApplication::clipboard()->setText(QString::fromStdString(track.fingerprint.absolutePath));
        });
    }
    return menu;
}

// The position is in viewport coordinates, which is why it is mapped through the viewport. exec
// blocks until the menu closes, after which the menu is deleted here instead of piling up under
// its parent.
void TrackTableView::showContextMenu(const QPoint& pos) {
    QMenu* menu = makeContextMenu(pos);
    menu->exec(tree_->viewport()->mapToGlobal(pos));
    delete menu;
}

// MARK: Copy and trash

std::vector<Track> TrackTableView::resolve(const std::set<KestruneSupport::UUID>& ids) const {
    // Tracks that have left the library since the IDs were gathered are skipped, so the result can
    // be shorter than the set, or empty. Its order is that of the IDs, not of the table.
    std::vector<Track> out;
    for (const KestruneSupport::UUID& id : ids)
        if (const Track* t = library_.track(id))
            out.push_back(*t);
    return out;
}

void TrackTableView::presentCopyPicker(const std::set<KestruneSupport::UUID>& ids) {
    // Without a folder picker in the environment, copying does nothing. A dismissed picker ends
    // the same way, with no folder returned.
    if (!library_.environment().pickFolder)
        return;
    const auto n = ids.size();
    const auto picked = library_.environment().pickFolder(
        tr("Copy Here"),
        tr("Pick a folder to copy %1 file%2 to. Originals are not modified.").arg(n).arg(n == 1 ? "" : "s"));
    if (picked)
        performCopy(ids, *picked);
}

// The destination is passed twice: inside the action for the job, and on its own for the status
// shown at the end.
void TrackTableView::performCopy(const std::set<KestruneSupport::UUID>& ids, const std::string& destination) {
    startFileAction(FileAction::copyToFolder(destination, ConflictStrategy::appendCounter), resolve(ids),
                    destination);
}

QString TrackTableView::trashConfirmTitle(std::size_t count) {
    return count == 1 ? tr("Move 1 file to Trash?") : tr("Move %1 files to Trash?").arg(count);
}

QString TrackTableView::trashConfirmMessage(std::size_t count) {
    return count == 1
               ? tr("This sends the file to your Trash. You can recover it from Trash until it's emptied.")
               : tr("This sends the files to your Trash. You can recover them from Trash until it's "
                    "emptied.");
}

void TrackTableView::confirmTrash(const std::set<KestruneSupport::UUID>& ids) {
    const auto& confirm = library_.environment().confirm;
    // With no way to ask, nothing is trashed: a missing confirm callback counts as a refusal.
    if (!confirm ||
        !confirm(trashConfirmTitle(ids.size()), trashConfirmMessage(ids.size()), tr("Move to Trash")))
        return;
    performTrash(ids);
}

void TrackTableView::performTrash(const std::set<KestruneSupport::UUID>& ids) {
    // A trash has no destination folder, so the status is built without one.
    startFileAction(FileAction::moveToTrash(), resolve(ids), std::nullopt);
}

// The files are handled by a core job, each checked against its scan first; the table follows its
// events and, at the end, drops what left and shows the batch's result. The library keeps a record
// of what went, so that the files are not listed again and the trash can be traced.
void TrackTableView::startFileAction(FileAction action, std::vector<Track> tracks,
                                     std::optional<std::string> destination) {
    // Checked here as well as in the menu, since an action may have started while a picker or
    // confirmation was open. It also keeps the assignment below from replacing the watcher of a
    // running job.
    if (tracks.empty() || isFileActionRunning())
        return;
    fileAction_ = std::make_unique<JobWatcher<FileActionEvent, FileActionJob>>(
        FileActions(library_.store().persistence(), Trash(), library_.log())
            .start(std::move(action), std::move(tracks)),
        [this, destination](std::vector<FileActionEvent> events) {
            // Events come in batches and only the finished one matters here. The tracks are
            // forgotten before the alert appears, so the table behind it already lacks them.
            for (const FileActionEvent& event : events)
                if (event.kind == FileActionEvent::Kind::finished) {
                    library_.forgetTracks(event.summary.forget);
                    showActionStatus(ActionStatus::of(event.summary, destination));
                }
        });
}

void TrackTableView::showActionStatus(ActionStatus status) {
    // Kept as a member so that the alert's closing can be matched to the status it showed.
    actionStatus_ = std::move(status);
    // The alert hangs off the window, so it stays when the last track leaves the table.
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(actionStatus_->title),
                                QString::fromStdString(actionStatus_->title), QMessageBox::Ok, window());
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QString::fromStdString(actionStatus_->message).toHtmlEscaped().replace('\n', QStringLiteral("<br>")));
    // open() returns at once and nothing here keeps the pointer, so the box deletes itself when
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName("actionStatusAlert");
    // A second status can replace the first while its alert is still open. Closing the older alert
    // then finds a different ID and leaves the newer status in place.
    const KestruneSupport::UUID shown = actionStatus_->id;
    connect(box, &QMessageBox::finished, this, [this, shown] {
        if (actionStatus_ && actionStatus_->id == shown)
            actionStatus_.reset();
    });
    box->open();
}
