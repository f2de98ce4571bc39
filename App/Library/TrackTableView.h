#pragma once

#include <QStackedWidget>
#include <QTreeView>
#include <QWidget>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Library/ActionStatus.h"
#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Services/FileActions/FileActionJob.h"
#include "KestruneCore/Models/Track.h"

class LibraryViewModel;
class TrackTableModel;
class ScanProgressBanner;
class EmptyStateView;

// The library tab's table: the scan banner above either a placeholder or the sortable,
// optionally grouped table of tracks.
class TrackTableView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kGroupByFolderKey = "groupByFolder";
    // The sort order the user chose, kept across launches.
    static constexpr const char* kSortOrderKey = "trackTableSortOrder";

    explicit TrackTableView(LibraryViewModel& library, QWidget* parent = nullptr);

    TrackTableModel& model() { return *model_; }
    QTreeView& tree() { return *tree_; }
    // Which content shows: 0 table, 1 "add a folder", 2 "scanning", 3 "ready to scan", 4 "no matches".
    int contentCase() const;
    void setGroupByFolder(bool on);

    // Copy to a folder the user picks, and Move to Trash after a confirmation; each batch runs as a
    // core job, one at a time, and ends with its result alert. Trashed files leave the table, and
    // the outcomes go into the library's action log.
    void presentCopyPicker(const std::set<KestruneSupport::UUID>& ids);
    void performCopy(const std::set<KestruneSupport::UUID>& ids, const std::string& destination);
    void confirmTrash(const std::set<KestruneSupport::UUID>& ids);
    void performTrash(const std::set<KestruneSupport::UUID>& ids);
    static QString trashConfirmTitle(std::size_t count);
    static QString trashConfirmMessage(std::size_t count);
    // The menu for a right-click at `pos` of the table's viewport (the caller owns it).
    class QMenu* makeContextMenu(const QPoint& pos);
    // The last batch's result, also while its alert is up.
    const std::optional<ActionStatus>& actionStatus() const { return actionStatus_; }
    bool isFileActionRunning() const { return fileAction_ && fileAction_->running(); }

signals:
    // The table hands tracks to the player and the converter without knowing them.
    void loadInPlayerRequested(const KestruneCore::Track& track);
    void sendToConverterRequested(const std::vector<KestruneCore::Track>& tracks);

private:
    // The constructor's pieces.
    QTreeView* makeTree();
    void setUpColumns();
    void addEmptyStates();
    void followLibrary();
    // The rows' order and the content shown, again after the tracks changed.
    void rebuildRows();
    void updateContent();
    void restoreExpansion();
    void showSortIndicator();
    void showContextMenu(const QPoint& pos);
    std::vector<KestruneCore::Track> resolve(const std::set<KestruneSupport::UUID>& ids) const;
    void startFileAction(KestruneCore::FileAction action, std::vector<KestruneCore::Track> tracks,
                         std::optional<std::string> destination);
    void showActionStatus(ActionStatus status);

    LibraryViewModel& library_;
    TrackTableModel* model_;
    ScanProgressBanner* banner_;
    QStackedWidget* stack_;
    QTreeView* tree_;
    EmptyStateView* addFolderState_;
    EmptyStateView* scanningState_;
    EmptyStateView* readyState_;
    EmptyStateView* noMatchesState_;
    // Folder sections the user collapsed; kept across sorts and grouping switches.
    std::set<std::string> collapsedFolders_;
    bool restoring_ = false;
    std::optional<ActionStatus> actionStatus_;
    // No delivery after this view is gone; the job then finishes the file in hand.
    std::unique_ptr<JobWatcher<KestruneCore::FileActionEvent, KestruneCore::FileActionJob>> fileAction_;
};
