#pragma once

#include <optional>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include "App/Library/SidebarView.h"
#include "App/Library/StatusBarView.h"
#include "App/Shared/AppContext.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"

class InspectorView;
class BulkTagFlow;
class LibraryFaultBanner;
class LibraryViewModel;
class RenameFlowController;
class TagWritingEnvironment;
class TrackTableView;
class PlayerEngine;
class PlayerView;
class QHBoxLayout;
class QVBoxLayout;
class QVariantAnimation;
class ResizeHandle;

// Hands a renamed file's new identity to the library's list, on the window's thread; nothing happens
// once the library is gone. For the rename executor and the rename undo.
KestruneCore::RenameApplyInMemory updatingList(LibraryViewModel& library);

// The library tab: sidebar, header, track table, the inspector's place and the status bar.
class LibraryTab : public QWidget {
    Q_OBJECT
public:
    // `context`: the window's, handed on to the inspector and the bulk flows.
    LibraryTab(const AppContext& context, LibraryViewModel& library, QWidget* parent = nullptr);
    TrackTableView& table() { return *table_; }
    SidebarView& sidebar() { return *sidebar_; }
    QLineEdit& searchField() { return *search_; }
    LibraryFaultBanner& faultBanner() { return *faultBanner_; }
    InspectorView& inspector() { return *inspectorView_; }
    // Places the player panel above the table; the selection and the table's "Load in Player"
    // load tracks into the player (without playing them).
    void attachPlayer(PlayerEngine& player);
    PlayerView* playerView() { return playerView_; }
    StatusBarView& statusBar() { return *statusBar_; }
    QPushButton& writeTagsButton() { return *writeTagsButton_; }
    QPushButton& renameButton() { return *renameButton_; }
    // The two bulk flows; made on first use over the program's tag-writing environment unless one
    // was given before.
    void setTagWritingEnvironment(TagWritingEnvironment& environment);
    BulkTagFlow& bulkTagFlow();
    RenameFlowController& renameFlow();

    // The layout kept in the settings: the side columns' widths and whether the inspector shows.
    static constexpr const char* kSidebarWidthKey = "sidebarWidth";
    static constexpr const char* kInspectorWidthKey = "inspectorWidth";
    static constexpr const char* kShowInspectorKey = "showInspector";
    ResizeHandle& sidebarHandle() { return *sidebarHandle_; }
    ResizeHandle& inspectorHandle() { return *inspectorHandle_; }
    QWidget& centreColumn() { return *centre_; }
    // The inspector's place at the right; it narrows to nothing as the inspector slides out.
    QWidget& inspectorColumn();
    QToolButton& inspectorButton() { return *inspectorButton_; }

private:
    class InspectorSlot;
    // The constructor's pieces, left to right and top to bottom.
    void addSidebarColumn(QHBoxLayout& columns);
    QWidget* makeCentreColumn();
    void addScanControls(QHBoxLayout& header);
    void addSearchField(QHBoxLayout& header);
    void addActionButtons(QHBoxLayout& header);
    void addInspectorColumn(QHBoxLayout& columns);
    void followLibrary();
    void updateHeader();
    void showInspector(bool shown, bool animated);
    AppContext context_;
    LibraryViewModel& library_;
    LibraryFaultBanner* faultBanner_;
    SidebarView* sidebar_;
    TrackTableView* table_;
    QToolButton* scanButton_;
    QPushButton* cancelButton_;
    QLineEdit* search_;
    QPushButton* groupButton_;
    QPushButton* writeTagsButton_;
    QPushButton* renameButton_;
    StatusBarView* statusBar_;
    TagWritingEnvironment* tagEnvironment_ = nullptr;
    BulkTagFlow* bulkTagFlow_ = nullptr;
    RenameFlowController* renameFlow_ = nullptr;
    QToolButton* inspectorButton_;
    QWidget* centre_;
    ResizeHandle* sidebarHandle_;
    ResizeHandle* inspectorHandle_;
    InspectorSlot* inspector_;
    InspectorView* inspectorView_;
    QVariantAnimation* inspectorSlide_;
    int sidebarWidth_ = 210;
    int inspectorWidth_ = 300;
    bool inspectorShown_ = true;
    QVBoxLayout* playerSlot_;
    PlayerView* playerView_ = nullptr;
    PlayerEngine* player_ = nullptr;
};
