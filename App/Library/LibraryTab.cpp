/*
 * Lays out the library tab and ties its widgets to the library model. The constructor builds the
 * columns, then connects the model's signals to updateHeader, which derives the header's state
 * anew from the model, the settings and the inspector's flag. The tag and rename flows are made at
 * first use with the tag-writing environment known by then. The player is attached separately and
 * follows the table, the selection and tracks that leave. Widths and toggles live in QSettings, so
 * they survive a restart.
 */
#include "App/Library/LibraryTab.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QMenu>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "App/Inspector/InspectorView.h"
#include "App/Shared/Icons.h"
#include "App/Shared/SidebarLayout.h"
#include "App/Library/LibraryFaultBanner.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/ResizeHandle.h"
#include "App/Library/TrackTableModel.h"
#include "App/Library/TrackTableView.h"
#include "App/Player/PlayerEngine.h"
#include "App/Player/PlayerView.h"
#include "App/Renaming/RenameFlowController.h"
#include "App/Tagging/BulkTagFlow.h"
#include "App/Tagging/TagWritingEnvironment.h"

using namespace KestruneCore;

// The inspector's column: its content keeps the inspector's width and the column's left edge while
// the column itself narrows to nothing, so that the inspector slides out past the window's edge.
class LibraryTab::InspectorSlot : public QWidget {
public:
    // The width is passed as a function because each drag of the handle changes it. Nothing is
    // placed here; the next resize does that.
    void setContent(QWidget* content, std::function<int()> contentWidth) {
        content_ = content;
        contentWidth_ = std::move(contentWidth);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The larger width wins. With a kept width of 300 and the column at 120 in mid-slide, the
        // content stays 300 wide and its right 180 pixels are cut off, so it does not reflow on
        // each step.
        if (content_)
            content_->setGeometry(0, 0, std::max(contentWidth_(), width()), height());
    }

private:
    QWidget* content_ = nullptr;
    std::function<int()> contentWidth_;
};

// MARK: Library tab

LibraryTab::LibraryTab(const AppContext& context, LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), context_(context), library_(library) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    faultBanner_ = new LibraryFaultBanner(library_);
    outer->addWidget(faultBanner_);
    // QSettings made this way uses the application's organisation and name, which must be set
    // before the tab is built.
    QSettings settings;
    sidebarWidth_ = settings.value(kSidebarWidthKey, 210).toInt();
    inspectorWidth_ = settings.value(kInspectorWidthKey, 300).toInt();
    // Sidebar, handle, centre, handle, inspector: the side columns keep the widths the user gave
    // them (as stored, until the next drag of their handle), the centre takes the rest.
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    addSidebarColumn(*columns);
    columns->addWidget(makeCentreColumn(), 1);
    // Has to precede showInspector, which uses the handle, column and animation made here, and has
    // to follow the centre column, whose buttons showInspector refreshes through updateHeader.
    addInspectorColumn(*columns);
    outer->addLayout(columns, 1);
    // Only now do the columns belong to the tab: shown before, they would each open as a window.
    showInspector(settings.value(kShowInspectorKey, true).toBool(), false);
    outer->addWidget(dividerLine(Qt::Horizontal));
    statusBar_ = new StatusBarView(library_);
    outer->addWidget(statusBar_);
    // Connected once all widgets exist, because the handlers use the header's buttons and the
    // search field without testing them.
    followLibrary();
    updateHeader();
}

void LibraryTab::addSidebarColumn(QHBoxLayout& columns) {
    sidebar_ = new SidebarView(library_);
    sidebar_->setFixedWidth(sidebarWidth_);
    columns.addWidget(sidebar_);
    // The second callback keeps three things in step: the member that the first one returns, the
    // widget's width and the stored setting. Leave one out and the width would jump at the next
    // drag or be lost at the next start.
    sidebarHandle_ = new ResizeHandle(
        {160, 340}, false, [this] { return sidebarWidth_; },
        [this](int width) {
            sidebarWidth_ = width;
            sidebar_->setFixedWidth(width);
            QSettings().setValue(kSidebarWidthKey, width);
        });
    sidebarHandle_->setObjectName("sidebarHandle");
    columns.addWidget(sidebarHandle_);
}

// The header above the player panel's place and the table.
QWidget* LibraryTab::makeCentreColumn() {
    centre_ = new QWidget;
    // With the default side widths of 210 and 300 the row thus needs at least 990 pixels, plus the
    // two handles.
    centre_->setMinimumWidth(480);
    auto* column = new QVBoxLayout(centre_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(10);
    addScanControls(*header);
    header->addStretch();
    addSearchField(*header);
    addActionButtons(*header);
    column->addLayout(header);
    column->addWidget(dividerLine(Qt::Horizontal));
    // The player panel's place, above the table.
    playerSlot_ = new QVBoxLayout;
    // Without margins the empty slot takes no room, so the table sits right under the header until
    // attachPlayer fills it.
    playerSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(playerSlot_);
    table_ = new TrackTableView(library_);
    column->addWidget(table_, 1);
    return centre_;
}

// Scan (with Force Rescan in its menu) while no scan runs, Cancel while one does.
void LibraryTab::addScanControls(QHBoxLayout& header) {
    scanButton_ = new QToolButton;
    scanButton_->setText(tr("Scan"));
    scanButton_->setIcon(Icons::symbol("arrow.clockwise"));
    scanButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // In this mode the button's face emits clicked and just its arrow opens the menu, so a plain
    // click scans with the cache.
    scanButton_->setPopupMode(QToolButton::MenuButtonPopup);
    scanButton_->setToolTip(
        tr("Scan the selected folder. Use the dropdown for Force Rescan (Ctrl+Shift+R)."));
    auto* scanMenu = new QMenu(scanButton_);
    auto* useCache =
        scanMenu->addAction(tr("Scan (use cache)"), this, [this] { library_.scanSelectedSource(false); });
    useCache->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    auto* force =
        scanMenu->addAction(tr("Force Rescan"), this, [this] { library_.scanSelectedSource(true); });
    force->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    // Adding the actions to the tab as well ties their shortcuts to it, so they work while the
    // menu is closed.
    addAction(useCache);
    addAction(force);
    scanButton_->setMenu(scanMenu);
    connect(scanButton_, &QToolButton::clicked, this, [this] { library_.scanSelectedSource(false); });
    header.addWidget(scanButton_);
    cancelButton_ = new QPushButton(Icons::symbol("stop.circle"), tr("Cancel"));
    cancelButton_->setToolTip(tr("Cancel scan (Ctrl+.)"));
    // A hidden button's shortcut does not fire, and updateHeader hides this one when no scan runs.
    cancelButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(cancelButton_, &QPushButton::clicked, this, [this] { library_.cancelScan(); });
    header.addWidget(cancelButton_);
}

void LibraryTab::addSearchField(QHBoxLayout& header) {
    search_ = new QLineEdit;
    search_->setPlaceholderText(tr("Search tracks"));
    search_->setClearButtonEnabled(true);
    search_->addAction(Icons::symbol("magnifyingglass"), QLineEdit::LeadingPosition);
    // Narrows before the header buttons are squeezed, so the window keeps its minimum size.
    search_->setMinimumWidth(120);
    search_->setMaximumWidth(220);
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { library_.setSearchText(text.toStdString()); });
    header.addWidget(search_);
    // Ctrl+F from anywhere in the window while this tab shows: right after a switch of tabs the focus
    // may be on no widget of the tab, or on none at all.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        // The old search is selected, so the next key typed replaces it.
        search_->selectAll();
    });
}

// Grouping, the two bulk flows and the inspector's toggle.
void LibraryTab::addActionButtons(QHBoxLayout& header) {
    groupButton_ = new QPushButton(tr("Group by folder"));
    connect(groupButton_, &QPushButton::clicked, this, [this] {
        QSettings settings;
        const bool on = !settings.value(TrackTableView::kGroupByFolderKey, false).toBool();
        // The setting is the one record of this state. It must be written before updateHeader,
        // which reads it back for the icon and the tooltip.
        settings.setValue(TrackTableView::kGroupByFolderKey, on);
        table_->setGroupByFolder(on);
        updateHeader();
    });
    header.addWidget(groupButton_);
    writeTagsButton_ = new QPushButton(Icons::symbol("square.and.pencil"), tr("Write tags to files\u2026"));
    writeTagsButton_->setToolTip(tr("Embed BPM, key, and other analysed values directly into the audio "
                                    "files' tags (ID3v2 for MP3, iTunes "
                                    "atoms for M4A, Vorbis comments for FLAC)"));
    connect(writeTagsButton_, &QPushButton::clicked, this, [this] {
        BulkTagFlow& flow = bulkTagFlow();
        // Whether tags can be written is learned here, once the flow exists. An empty reason means
        // they can; otherwise the click ends in a notice and the button goes off, and updateHeader
        // keeps it off while the reason lasts.
        if (const QString reason = flow.unavailableReason(); !reason.isEmpty()) {
            statusBar_->showNotice(reason, StatusBarView::Tone::warning);
            writeTagsButton_->setEnabled(false);
            writeTagsButton_->setToolTip(reason.toHtmlEscaped());
            return;
        }
        flow.prepareBulkReview(library_.tracks());
    });
    header.addWidget(writeTagsButton_);
    renameButton_ = new QPushButton(Icons::symbol("character.cursor.ibeam"), tr("Rename files\u2026"));
    renameButton_->setToolTip(tr("Rename selected tracks based on a filename template"));
    connect(renameButton_, &QPushButton::clicked, this,
            [this] { renameFlow().startRenameFlow(library_.tracks()); });
    header.addWidget(renameButton_);
    inspectorButton_ = new QToolButton;
    inspectorButton_->setIcon(Icons::symbol("sidebar.right"));
    inspectorButton_->setAutoRaise(true);
    connect(inspectorButton_, &QToolButton::clicked, this, [this] {
        QSettings settings;
        // The default must match the constructor's. With false here, the first click under fresh
        // settings would store true and leave the shown inspector as it is.
        const bool show = !settings.value(kShowInspectorKey, true).toBool();
        settings.setValue(kShowInspectorKey, show);
        showInspector(show, true);
    });
    header.addWidget(inspectorButton_);
}

// The inspector's column follows the table's selection.
void LibraryTab::addInspectorColumn(QHBoxLayout& columns) {
    // The second callback uses inspector_, which is created further down, so it must not run
    // before this method has ended.
    inspectorHandle_ = new ResizeHandle(
        {240, 520}, true, [this] { return inspectorWidth_; },
        [this](int width) {
            inspectorWidth_ = width;
            inspector_->setFixedWidth(width);
            QSettings().setValue(kInspectorWidthKey, width);
        });
    inspectorHandle_->setObjectName("inspectorHandle");
    columns.addWidget(inspectorHandle_);
    inspector_ = new InspectorSlot;
    inspector_->setObjectName("inspectorColumn");
    // The slot is passed as the parent and no layout holds the view; the slot's resizeEvent gives
    // it its place.
    inspectorView_ = new InspectorView(context_, library_, {}, inspector_);
    // Returns the kept width, not the column's momentary one, so the content holds still during
    // the slide.
    inspector_->setContent(inspectorView_, [this] { return inspectorWidth_; });
    columns.addWidget(inspector_);
    inspectorSlide_ = new QVariantAnimation(this);
    inspectorSlide_->setObjectName("inspectorSlide");
    inspectorSlide_->setDuration(200);
    inspectorSlide_->setEasingCurve(QEasingCurve::InOutQuad);
    // Each step fixes the column's width anew, and the layout gives the difference to the centre
    // column or takes it from there.
    connect(inspectorSlide_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { inspector_->setFixedWidth(value.toInt()); });
    // A slide in ends here too, hence the test. A slide stopped halfway does not emit finished, so
    // turning back while sliding out does not hide the column.
    connect(inspectorSlide_, &QVariantAnimation::finished, this, [this] {
        if (!inspectorShown_)
            inspector_->hide();
    });
}

void LibraryTab::followLibrary() {
    connect(&library_, &LibraryViewModel::tracksChanged, this, &LibraryTab::updateHeader);
    connect(&library_, &LibraryViewModel::scanStateChanged, this, &LibraryTab::updateHeader);
    connect(&library_, &LibraryViewModel::selectedSourceIDChanged, this, &LibraryTab::updateHeader);
    connect(&library_, &LibraryViewModel::searchTextChanged, this, [this] {
        // Typing sets the model's text, and the change comes back here. Setting an equal text
        // again would move the cursor to the end, so an edit in the middle of a word would be
        // thrown off; just a text changed elsewhere is written.
        const QString text = QString::fromStdString(library_.searchText());
        if (search_->text() != text)
            search_->setText(text);
    });
}

void LibraryTab::updateHeader() {
    const bool scanning = library_.isScanning();
    // Scan and Cancel share one place in the header: exactly one of them is shown.
    scanButton_->setVisible(!scanning);
    cancelButton_->setVisible(scanning);
    scanButton_->setEnabled(library_.selectedSourceID().has_value());
    QSettings settings;
    const bool grouped = settings.value(TrackTableView::kGroupByFolderKey, false).toBool();
    groupButton_->setIcon(Icons::symbol(grouped ? "folder.fill" : "folder"));
    groupButton_->setToolTip(
        grouped ? tr("Showing tracks grouped into collapsible folder sections. Click to flatten.")
                : tr("Group the track list into collapsible sections by parent folder."));
    inspectorButton_->setToolTip(inspectorShown_ ? tr("Hide the inspector") : tr("Show the inspector"));
    // Tests the member instead of calling bulkTagFlow(), which would create the flow on the first
    // refresh. Until the flow exists, the button depends on the track list alone.
    const bool tagWritingOff = bulkTagFlow_ && !bulkTagFlow_->unavailableReason().isEmpty();
    writeTagsButton_->setEnabled(!library_.tracks().empty() && !tagWritingOff);
    renameButton_->setEnabled(!library_.tracks().empty());
}

QWidget& LibraryTab::inspectorColumn() {
    return *inspector_;
}

// The handle comes and goes at once; the inspector slides in from the window's edge and out to it
// while the centre column gives or takes the room. Its width is kept while it is hidden.
void LibraryTab::showInspector(bool shown, bool animated) {
    // Set before anything else, since updateHeader and the slide's finished handler both read it.
    inspectorShown_ = shown;
    inspectorHandle_->setVisible(shown);
    const int target = shown ? inspectorWidth_ : 0;
    // Ends a slide still under way, so that it cannot go on changing the width set below.
    inspectorSlide_->stop();
    if (shown)
        inspector_->show();
    // With the tab off screen there is nothing to watch, so the final width and visibility are set
    // at once. The constructor comes this way as well.
    if (!animated || !isVisible()) {
        inspector_->setFixedWidth(target);
        inspector_->setVisible(shown);
    } else {
        // Starts from the present width: turned back at 120 of 300 pixels, the column grows from
        // 120 to 300 without a jump to zero. When sliding out, hiding is left to the finished
        // handler.
        inspectorSlide_->setStartValue(inspector_->isVisible() ? inspector_->width() : 0);
        inspectorSlide_->setEndValue(target);
        inspectorSlide_->start();
    }
    updateHeader();
}

void LibraryTab::setTagWritingEnvironment(TagWritingEnvironment& environment) {
    // Just the address is kept, so the environment must outlive its use here. A flow that already
    // exists keeps the one it was made with, so this has to be called before either flow is first
    // used.
    tagEnvironment_ = &environment;
}

namespace {
// The window's context with the tag-writing environment the tab was given.
AppContext withTagWriting(AppContext context, TagWritingEnvironment* tagWriting) {
    // The context came in by value, so the tab's own context_ stays unchanged.
    context.tagWriting = tagWriting;
    return context;
}

} // namespace

BulkTagFlow& LibraryTab::bulkTagFlow() {
    if (!bulkTagFlow_) {
        // The fallback is stored in the member, so the rename flow, if made later, gets the same
        // environment.
        if (!tagEnvironment_)
            tagEnvironment_ = &TagWritingEnvironment::shared();
        bulkTagFlow_ = new BulkTagFlow(withTagWriting(context_, tagEnvironment_), this);
    }
    return *bulkTagFlow_;
}

RenameFlowController& LibraryTab::renameFlow() {
    if (!renameFlow_) {
        if (!tagEnvironment_)
            tagEnvironment_ = &TagWritingEnvironment::shared();
        renameFlow_ =
            new RenameFlowController(withTagWriting(context_, tagEnvironment_), updatingList(library_), this);
        // Player and flow may come in either order. Whichever comes second makes the connection,
        // here or in attachPlayer, so an unload request is connected once.
        if (player_)
            connect(renameFlow_, &RenameFlowController::unloadPlayerRequested, player_,
                    &PlayerEngine::unload);
    }
    return *renameFlow_;
}

void LibraryTab::attachPlayer(PlayerEngine& player) {
    // Meant to be called once: a second call would add another player view to the slot and connect
    // the signals again.
    player_ = &player;
    if (renameFlow_)
        connect(renameFlow_, &RenameFlowController::unloadPlayerRequested, player_, &PlayerEngine::unload);
    playerView_ = new PlayerView(player);
    playerSlot_->addWidget(playerView_);
    playerSlot_->addWidget(dividerLine(Qt::Horizontal));
    // The player is the receiver, so Qt drops the connection when the player is destroyed and the
    // captured reference is not used afterwards.
    connect(table_, &TrackTableView::loadInPlayerRequested, &player,
            [&player](const KestruneCore::Track& track) { player.load(track); });
    // Selecting a track loads it; the one already loaded only when its file is no longer the one
    // loaded.
    connect(&library_, &LibraryViewModel::selectedTrackIDChanged, &player, [this, &player] {
        const auto id = library_.selectedTrackID();
        // Clearing the selection leaves the player as it is, and so does an id for which the
        // library has no track.
        if (!id)
            return;
        const KestruneCore::Track* track = library_.track(*id);
        if (track == nullptr)
            return;
        if (player.loadedTrack() && player.loadedTrack()->id == *id)
            player.reloadIfChanged(*track);
        else
            player.load(*track);
    });
    // A file moved away or trashed, from whichever tab, is not played on from its old place.
    connect(&library_, &LibraryViewModel::tracksLeft, &player,
            [&player](const std::set<KestruneSupport::UUID>& ids) {
                // An empty player, or a set without the loaded track, changes nothing.
                const auto& loaded = player.loadedTrack();
                if (loaded && ids.contains(loaded->id))
                    player.unload();
            });
}

KestruneCore::RenameApplyInMemory updatingList(LibraryViewModel& library) {
    // The callback holds a QPointer, which turns null when the library is destroyed, so it may
    // outlive the library. The path it is given goes unused; id and fingerprint are enough for the
    // update.
    return [library = QPointer<LibraryViewModel>(&library)](
               const KestruneSupport::UUID& id, const std::filesystem::path&,
               const KestruneCore::FileFingerprint& fingerprint) {
        // The queued call runs later, on the thread the library lives in, whichever thread
        // reported the rename. The id and the fingerprint are therefore copied, as the caller's
        // references may be gone by then, and the library is tested again at the moment the call
        // runs.
        QMetaObject::invokeMethod(
            library.data(),
            [library, id, fingerprint] {
                if (library)
                    library->updateTrackFingerprint(id, fingerprint);
            },
            Qt::QueuedConnection);
    };
}
