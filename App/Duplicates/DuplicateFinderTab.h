#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "App/Duplicates/DuplicateConfirmationSheet.h"
#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Library/LibraryTypes.h"

class DuplicateFinderContent;
class DuplicateGroupsModel;
class EmptyStateView;
class Desktop;
class LibraryFolders;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeView;

// The Duplicates tab. Its model is made once, when the window is first shown (startFirstLoad),
// over the window's context and the library's folders; until then it shows "Loading…".
class DuplicateFinderTab : public QWidget {
    Q_OBJECT
public:
    DuplicateFinderTab(const AppContext& context, LibraryFolders& library, QWidget* parent = nullptr);
    ~DuplicateFinderTab() override;

    // Creates the model and its first refresh; later calls change nothing.
    void startFirstLoad();
    DuplicateFinderViewModel* viewModel() { return viewModel_.get(); }
    DuplicateFinderContent* content() { return content_; }
    // The player's loaded file and whether it plays, for the rows' play buttons.
    void showPlayback(std::optional<KestruneSupport::UUID> track, bool playing);

signals:
    // A file row's play button (play, or pause and resume the loaded file) and its "Load in Player"
    // item; the player takes them.
    void playRequested(const KestruneCore::Track& track);
    void loadInPlayerRequested(const KestruneCore::Track& track);

private:
    AppContext context_;
    LibraryFolders& library_;
    std::unique_ptr<DuplicateFinderViewModel> viewModel_;
    QStackedWidget* stack_;
    DuplicateFinderContent* content_ = nullptr;
    std::optional<KestruneSupport::UUID> nowPlaying_;
    bool playing_ = false;
};

// The screen of the Duplicates tab: folders, findings, selection, progress and status.
class DuplicateFinderContent : public QWidget {
    Q_OBJECT
public:
    // `library` for its scans' progress, `desktop` for Reveal.
    DuplicateFinderContent(DuplicateFinderViewModel& viewModel, LibraryFolders& library, Desktop& desktop,
                           QWidget* parent = nullptr);

    QTreeView& groupsView() { return *groups_; }
    DuplicateGroupsModel& groupsModel() { return *model_; }
    // Which page shows: loading, progress, failed, noTracks, noFingerprints, list, noDuplicates.
    int page() const;
    QString statusLineText() const;
    QString topBarCountText() const;
    QString progressTitleText() const;
    QString progressDetailText() const;
    QString selectionText() const;
    QString reportText() const;
    bool bottomBarVisible() const;
    QPushButton& refreshButton() { return *refresh_; }
    QPushButton& moveToTrashButton() { return *moveToTrash_; }
    QPushButton& moveToReviewButton() { return *moveToReview_; }
    QPushButton& showSuppressedButton() { return *showSuppressed_; }
    DuplicateConfirmationSheet* sheet() { return sheet_.data(); }

    // What a click on a row's cell does, also for tests: play, the score, the finding's menu.
    void activate(const QModelIndex& index);

signals:
    void playRequested(const KestruneCore::Track& track);
    void loadInPlayerRequested(const KestruneCore::Track& track);

private:
    QWidget* buildSidebar();
    QWidget* buildTopBar();
    QWidget* buildContent();
    QWidget* buildBottom();
    QWidget* buildStatusBar();
    void rebuildFolders();
    void update();
    void updateProgress();
    void showListNextFrame();
    void prepareListFonts();
    void prepareNextFont();
    void presentSheet();
    void showContextMenu(const QPoint& pos);
    void suppress(const QModelIndex& index);

    DuplicateFinderViewModel& vm_;
    LibraryFolders& library_;
    Desktop& desktop_;
    std::optional<QDateTime> lastReadyAt_;
    QListWidget* folders_;
    QLabel* noFolders_;
    QPushButton* rescanAll_;
    QToolButton* addFolder_;
    QPushButton* refresh_;
    QPushButton* showSuppressed_;
    QLabel* counts_;
    QStackedWidget* pages_;
    QLabel* progressTitle_;
    QProgressBar* progressBar_;
    QLabel* progressDetail_;
    QLabel* failedMessage_;
    QPushButton* addMusicFolder_;
    QPushButton* computeNow_;
    QTreeView* groups_;
    DuplicateGroupsModel* model_;
    QLabel* report_;
    QWidget* bottom_;
    QLabel* selection_;
    QPushButton* moveToReview_;
    QPushButton* moveToTrash_;
    QLabel* statusIcon_;
    std::string statusIconShown_;
    QColor statusColorShown_;
    // The list's fonts still to draw their glyphs once, and whether they were queued.
    QList<QFont> fontsToPrepare_;
    bool listFontsPrepared_ = false;
    QLabel* status_;
    QLabel* lastRefresh_;
    QPointer<DuplicateConfirmationSheet> sheet_;
};
