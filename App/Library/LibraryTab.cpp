#include "App/Library/LibraryTab.h"

#include <algorithm>
#include <cmath>

#include <QFrame>
#include <QProgressBar>
#include <QHBoxLayout>
#include <QMenu>
#include <QSettings>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <fmt/format.h>

#include "App/Inspector/InspectorView.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Library/LibraryFaultBanner.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/ResizeHandle.h"
#include "App/Library/StatusText.h"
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
    void setContent(QWidget* content, std::function<int()> contentWidth) {
        content_ = content;
        contentWidth_ = std::move(contentWidth);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (content_)
            content_->setGeometry(0, 0, std::max(contentWidth_(), width()), height());
    }

private:
    QWidget* content_ = nullptr;
    std::function<int()> contentWidth_;
};

namespace {
QLabel* captionLabel(const QString& text) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 0.85);
    l->setFont(f);
    l->setForegroundRole(QPalette::PlaceholderText);
    return l;
}
} // namespace

// MARK: Sidebar

SidebarView::SidebarView(LibraryViewModel& library, QWidget* parent) : QWidget(parent), library_(library) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 6);
    header->addWidget(captionLabel(tr("FOLDERS")));
    header->addStretch();
    auto* add = new QToolButton;
    add->setIcon(Icons::symbol("plus"));
    add->setAutoRaise(true);
    add->setToolTip(tr("Add a music folder (Ctrl+N)"));
    connect(add, &QToolButton::clicked, this, [this] { library_.promptAddFolder(SourceKind::source); });
    header->addWidget(add);
    layout->addLayout(header);

    folders_ = new QListWidget;
    folders_->setFrameShape(QFrame::NoFrame);
    folders_->setContextMenuPolicy(Qt::CustomContextMenu);
    folders_->setTextElideMode(Qt::ElideMiddle);
    folders_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    folders_->setWordWrap(false);
    layout->addWidget(folders_, 1);
    filtersTitle_ = captionLabel(tr("Filters"));
    filtersTitle_->setContentsMargins(12, 8, 12, 4);
    layout->addWidget(filtersTitle_);
    filters_ = new QListWidget;
    filters_->setFrameShape(QFrame::NoFrame);
    layout->addWidget(filters_, 1);

    // The Duplicates tab's folders are its own: they may be the same folders, but not this list's.
    connect(folders_, &QListWidget::currentRowChanged, this, [this](int row) {
        const auto folders = library_.sonmiraSources();
        if (rebuilding_ || row < 0 || row >= static_cast<int>(folders.size()))
            return;
        library_.setSelectedSourceID(folders[static_cast<std::size_t>(row)].id);
    });
    connect(folders_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        const int row = folders_->row(folders_->itemAt(pos));
        const auto folders = library_.sonmiraSources();
        if (row < 0 || row >= static_cast<int>(folders.size()))
            return;
        const SourceItem item = folders[static_cast<std::size_t>(row)];
        QMenu menu(this);
        menu.addAction(tr("Scan (use cache)"), this, [this, item] {
            library_.setSelectedSourceID(item.id);
            library_.scanSelectedSource(false);
        });
        menu.addAction(tr("Force Rescan"), this, [this, item] {
            library_.setSelectedSourceID(item.id);
            library_.scanSelectedSource(true);
        });
        menu.addAction(tr("Reveal in File Manager"), this,
                       [this, item] { library_.desktop().reveal(item.path); });
        menu.addSeparator();
        menu.addAction(tr("Remove\u2026"), this, [this, item] { library_.promptRemoveSource(item.id); });
        menu.exec(folders_->viewport()->mapToGlobal(pos));
    });
    connect(filters_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int kind = item->data(Qt::UserRole).toInt();
        const auto grade = static_cast<QualityGrade>(item->data(Qt::UserRole + 1).toInt());
        library_.setFilter(TrackFilter{static_cast<TrackFilter::Kind>(kind), grade});
    });
    connect(&library_, &LibraryViewModel::sourcesChanged, this, &SidebarView::rebuildFolders);
    // Picking another folder shows its stored tracks at once, also during a scan of another folder,
    // whose rows then stay out of the list.
    const auto listSelectedFolder = [this] {
        if (library_.selectedSourceID())
            library_.listFolder(*library_.selectedSourceID());
    };
    connect(&library_, &LibraryViewModel::selectedSourceIDChanged, this, [this, listSelectedFolder] {
        rebuildFolders();
        listSelectedFolder();
    });
    // Once per scan, at its end (a failed read reports through the scan state too).
    connect(&library_, &LibraryViewModel::scanStateChanged, this,
            [this, listSelectedFolder, scanned = false]() mutable {
                if (library_.isScanning()) {
                    scanned = true;
                } else if (scanned) {
                    scanned = false;
                    listSelectedFolder();
                }
            });
    connect(&library_, &LibraryViewModel::tracksChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::gradesChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::compatibilityChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::filterChanged, this, &SidebarView::rebuildFilters);
    rebuildFolders();
    rebuildFilters();
}

void SidebarView::rebuildFolders() {
    rebuilding_ = true;
    folders_->clear();
    const auto folders = library_.sonmiraSources();
    if (folders.empty()) {
        auto* hint = new QListWidgetItem(tr("No folders yet.\nClick + to add one."));
        hint->setFlags(Qt::NoItemFlags);
        folders_->addItem(hint);
    }
    QColor accent = palette().color(QPalette::Highlight);
    for (const auto& s : folders) {
        auto* item = new QListWidgetItem(Icons::symbol("folder.fill", accent),
                                         QString::fromStdString(s.displayName) + "\n" +
                                             QString::fromStdString(s.path));
        item->setToolTip(QString::fromStdString(s.path).toHtmlEscaped());
        folders_->addItem(item);
        if (library_.selectedSourceID() == s.id)
            folders_->setCurrentItem(item);
    }
    rebuilding_ = false;
}

void SidebarView::rebuildFilters() {
    filters_->clear();
    const bool show = !library_.tracks().empty();
    filtersTitle_->setVisible(show);
    filters_->setVisible(show);
    if (!show)
        return;
    const auto counts = library_.gradeCounts();
    int unsupported = 0;
    for (const auto& [id, c] : library_.compatibilityByTrackID())
        if (!c.ok)
            ++unsupported;
    auto addRow = [&](const TrackFilter& f, int count, const QColor& color) {
        auto* item = new QListWidgetItem(Icons::symbol(f.systemImage(), color),
                                         f.label() + "  (" + QString::number(count) + ")");
        item->setData(Qt::UserRole, static_cast<int>(f.kind));
        item->setData(Qt::UserRole + 1, static_cast<int>(f.grade));
        if (library_.filter() == f) {
            QColor bg = palette().color(QPalette::Highlight);
            bg.setAlphaF(0.18f);
            item->setBackground(bg);
        }
        filters_->addItem(item);
    };
    addRow(TrackFilter::all(), static_cast<int>(library_.tracks().size()),
           palette().color(QPalette::Highlight));
    for (QualityGrade g :
         {QualityGrade::poor, QualityGrade::acceptable, QualityGrade::good, QualityGrade::excellent}) {
        auto it = counts.find(g);
        if (it != counts.end() && it->second > 0)
            addRow(TrackFilter::forGrade(g), it->second, GradeStyle::color(g));
    }
    if (library_.issueCount() > 0)
        addRow(TrackFilter::issues(), library_.issueCount(), GradeStyle::red());
    if (unsupported != 0)
        addRow(TrackFilter::unsupported(), unsupported, GradeStyle::red());
}

// MARK: Status bar

StatusBarView::StatusBarView(LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), library_(library) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    icon_ = new QLabel;
    progress_ = new QProgressBar;
    progress_->setFixedWidth(120);
    progress_->setMaximumHeight(10);
    progress_->setTextVisible(false);
    progress_->setVisible(false);
    text_ = new QLabel;
    text_->setTextFormat(Qt::PlainText);
    layout->addWidget(icon_);
    layout->addWidget(progress_);
    layout->addWidget(text_);
    chips_ = new QWidget;
    chipsLayout_ = new QHBoxLayout(chips_);
    chipsLayout_->setContentsMargins(0, 0, 0, 0);
    chipsLayout_->setSpacing(12);
    layout->addWidget(chips_);
    layout->addStretch();
    connect(&library_, &LibraryViewModel::scanStateChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::tracksChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::gradesChanged, this, &StatusBarView::update);
    connect(&library_, &LibraryViewModel::sourcesChanged, this, &StatusBarView::update);
    // Shown until the strip's next change.
    connect(&library_, &LibraryViewModel::launchFailed, this,
            [this](const QString& message) { showNotice(message, Tone::warning); });
    update();
}

void StatusBarView::showNotice(const QString& text, Tone tone) {
    switch (tone) {
    case Tone::done:
        icon_->setPixmap(Icons::symbol("checkmark.circle.fill", GradeStyle::green()).pixmap(14, 14));
        break;
    case Tone::info:
        icon_->setPixmap(
            Icons::symbol("info.circle", palette().color(QPalette::PlaceholderText)).pixmap(14, 14));
        break;
    case Tone::warning:
        icon_->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange()).pixmap(14, 14));
        break;
    }
    noticeTone_ = tone;
    icon_->setVisible(true);
    text_->setText(text);
    text_->setVisible(true);
}

void StatusBarView::update() {
    noticeTone_.reset();
    const auto status = StatusText::describe(library_);
    const bool scanning = library_.scanPhase().kind == ScanPhase::Kind::scanning;
    progress_->setVisible(scanning);
    if (scanning) {
        const auto fraction = library_.scanProgressFraction();
        // A range of 0..0 is Qt's busy bar, for a scan that has not counted its files yet.
        progress_->setRange(0, fraction ? 1000 : 0);
        if (fraction)
            progress_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 1000)));
    }
    icon_->setVisible(status.icon != nullptr);
    if (status.icon)
        icon_->setPixmap(Icons::symbol(status.icon, status.iconColor).pixmap(14, 14));
    text_->setText(status.text);
    text_->setVisible(!status.text.isEmpty());
    while (auto* item = chipsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    chips_->setVisible(status.showSummary);
    if (!status.showSummary)
        return;
    if (!status.text.isEmpty()) {
        auto* divider = new QFrame;
        divider->setFrameShape(QFrame::VLine);
        divider->setFixedHeight(12);
        chipsLayout_->addWidget(divider);
    }
    for (const auto& chip : StatusText::chips(library_)) {
        auto* value = new QLabel(QString::number(chip.value));
        QFont f = value->font();
        f.setBold(true);
        f.setStyleHint(QFont::Monospace);
        value->setFont(f);
        QPalette p = value->palette();
        p.setColor(QPalette::WindowText,
                   chip.color.isValid() ? chip.color : p.color(QPalette::PlaceholderText));
        value->setPalette(p);
        auto* label = new QLabel(chip.label);
        label->setForegroundRole(QPalette::PlaceholderText);
        auto* box = new QWidget;
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        row->addWidget(value);
        row->addWidget(label);
        chipsLayout_->addWidget(box);
    }
}

// MARK: Library tab

LibraryTab::LibraryTab(const AppContext& context, LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), context_(context), library_(library) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    faultBanner_ = new LibraryFaultBanner(library_);
    outer->addWidget(faultBanner_);
    QSettings settings;
    sidebarWidth_ = settings.value(kSidebarWidthKey, 210).toInt();
    inspectorWidth_ = settings.value(kInspectorWidthKey, 300).toInt();
    // Sidebar, handle, centre, handle, inspector: the side columns keep the widths the user gave
    // them (as stored, until the next drag of their handle), the centre takes the rest.
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);
    sidebar_ = new SidebarView(library_);
    sidebar_->setFixedWidth(sidebarWidth_);
    columns->addWidget(sidebar_);
    sidebarHandle_ = new ResizeHandle(
        {160, 340}, false, [this] { return sidebarWidth_; },
        [this](int width) {
            sidebarWidth_ = width;
            sidebar_->setFixedWidth(width);
            QSettings().setValue(kSidebarWidthKey, width);
        });
    sidebarHandle_->setObjectName("sidebarHandle");
    columns->addWidget(sidebarHandle_);

    centre_ = new QWidget;
    auto* centre = centre_;
    centre->setMinimumWidth(480);
    auto* column = new QVBoxLayout(centre);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 8, 12, 8);
    header->setSpacing(10);

    scanButton_ = new QToolButton;
    scanButton_->setText(tr("Scan"));
    scanButton_->setIcon(Icons::symbol("arrow.clockwise"));
    scanButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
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
    addAction(useCache);
    addAction(force);
    scanButton_->setMenu(scanMenu);
    connect(scanButton_, &QToolButton::clicked, this, [this] { library_.scanSelectedSource(false); });
    header->addWidget(scanButton_);
    cancelButton_ = new QPushButton(Icons::symbol("stop.circle"), tr("Cancel"));
    cancelButton_->setToolTip(tr("Cancel scan (Ctrl+.)"));
    cancelButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(cancelButton_, &QPushButton::clicked, this, [this] { library_.cancelScan(); });
    header->addWidget(cancelButton_);
    header->addStretch();

    search_ = new QLineEdit;
    search_->setPlaceholderText(tr("Search tracks"));
    search_->setClearButtonEnabled(true);
    search_->addAction(Icons::symbol("magnifyingglass"), QLineEdit::LeadingPosition);
    // Narrows before the header buttons are squeezed, so the window keeps its minimum size.
    search_->setMinimumWidth(120);
    search_->setMaximumWidth(220);
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { library_.setSearchText(text.toStdString()); });
    header->addWidget(search_);
    // Ctrl+F from anywhere in the window while this tab shows: right after a switch of tabs the focus
    // may be on no widget of the tab, or on none at all.
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        search_->setFocus(Qt::ShortcutFocusReason);
        search_->selectAll();
    });

    groupButton_ = new QPushButton(tr("Group by folder"));
    connect(groupButton_, &QPushButton::clicked, this, [this] {
        QSettings settings;
        const bool on = !settings.value(TrackTableView::kGroupByFolderKey, false).toBool();
        settings.setValue(TrackTableView::kGroupByFolderKey, on);
        table_->setGroupByFolder(on);
        updateHeader();
    });
    header->addWidget(groupButton_);
    writeTagsButton_ =
        new QPushButton(Icons::symbol("square.and.pencil"), tr("Write tags to ID3 tags\u2026"));
    writeTagsButton_->setToolTip(tr("Embed BPM, key, and other analysed values directly into the audio "
                                    "files' tags (ID3v2 for MP3, iTunes "
                                    "atoms for M4A, Vorbis comments for FLAC)"));
    connect(writeTagsButton_, &QPushButton::clicked, this, [this] {
        BulkTagFlow& flow = bulkTagFlow();
        if (const QString reason = flow.unavailableReason(); !reason.isEmpty()) {
            statusBar_->showNotice(reason, StatusBarView::Tone::warning);
            writeTagsButton_->setEnabled(false);
            writeTagsButton_->setToolTip(reason.toHtmlEscaped());
            return;
        }
        flow.prepareBulkReview(library_.tracks());
    });
    header->addWidget(writeTagsButton_);
    renameButton_ = new QPushButton(Icons::symbol("character.cursor.ibeam"), tr("Rename files\u2026"));
    renameButton_->setToolTip(tr("Rename selected tracks based on a filename template"));
    connect(renameButton_, &QPushButton::clicked, this,
            [this] { renameFlow().startRenameFlow(library_.tracks()); });
    header->addWidget(renameButton_);
    inspectorButton_ = new QToolButton;
    inspectorButton_->setIcon(Icons::symbol("sidebar.right"));
    inspectorButton_->setAutoRaise(true);
    connect(inspectorButton_, &QToolButton::clicked, this, [this] {
        QSettings settings;
        const bool show = !settings.value(kShowInspectorKey, true).toBool();
        settings.setValue(kShowInspectorKey, show);
        showInspector(show, true);
    });
    header->addWidget(inspectorButton_);
    column->addLayout(header);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(line);
    // The player panel's place, above the table.
    playerSlot_ = new QVBoxLayout;
    playerSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(playerSlot_);
    table_ = new TrackTableView(library_);
    column->addWidget(table_, 1);
    columns->addWidget(centre, 1);

    // The inspector's column follows the table's selection.
    inspectorHandle_ = new ResizeHandle(
        {240, 520}, true, [this] { return inspectorWidth_; },
        [this](int width) {
            inspectorWidth_ = width;
            inspector_->setFixedWidth(width);
            QSettings().setValue(kInspectorWidthKey, width);
        });
    inspectorHandle_->setObjectName("inspectorHandle");
    columns->addWidget(inspectorHandle_);
    inspector_ = new InspectorSlot;
    inspector_->setObjectName("inspectorColumn");
    inspectorView_ = new InspectorView(context_, library_, {}, inspector_);
    inspector_->setContent(inspectorView_, [this] { return inspectorWidth_; });
    columns->addWidget(inspector_);
    inspectorSlide_ = new QVariantAnimation(this);
    inspectorSlide_->setObjectName("inspectorSlide");
    inspectorSlide_->setDuration(200);
    inspectorSlide_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(inspectorSlide_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { inspector_->setFixedWidth(value.toInt()); });
    connect(inspectorSlide_, &QVariantAnimation::finished, this, [this] {
        if (!inspectorShown_)
            inspector_->hide();
    });
    showInspector(settings.value(kShowInspectorKey, true).toBool(), false);
    outer->addLayout(columns, 1);
    auto* bottom = new QFrame;
    bottom->setFrameShape(QFrame::HLine);
    bottom->setFrameShadow(QFrame::Sunken);
    outer->addWidget(bottom);
    statusBar_ = new StatusBarView(library_);
    outer->addWidget(statusBar_);
    connect(&library_, &LibraryViewModel::tracksChanged, this, &LibraryTab::updateHeader);

    connect(&library_, &LibraryViewModel::scanStateChanged, this, &LibraryTab::updateHeader);
    connect(&library_, &LibraryViewModel::selectedSourceIDChanged, this, &LibraryTab::updateHeader);
    connect(&library_, &LibraryViewModel::searchTextChanged, this, [this] {
        const QString text = QString::fromStdString(library_.searchText());
        if (search_->text() != text)
            search_->setText(text);
    });
    updateHeader();
}

void LibraryTab::updateHeader() {
    const bool scanning = library_.isScanning();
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
    inspectorShown_ = shown;
    inspectorHandle_->setVisible(shown);
    const int target = shown ? inspectorWidth_ : 0;
    inspectorSlide_->stop();
    if (shown)
        inspector_->show();
    if (!animated || !isVisible()) {
        inspector_->setFixedWidth(target);
        inspector_->setVisible(shown);
    } else {
        inspectorSlide_->setStartValue(inspector_->isVisible() ? inspector_->width() : 0);
        inspectorSlide_->setEndValue(target);
        inspectorSlide_->start();
    }
    updateHeader();
}

void LibraryTab::setTagWritingEnvironment(TagWritingEnvironment& environment) {
    tagEnvironment_ = &environment;
}

namespace {
// The window's context with the tag-writing environment the tab was given.
AppContext withTagWriting(AppContext context, TagWritingEnvironment* tagWriting) {
    context.tagWriting = tagWriting;
    return context;
}

} // namespace

BulkTagFlow& LibraryTab::bulkTagFlow() {
    if (!bulkTagFlow_) {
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
        if (player_)
            connect(renameFlow_, &RenameFlowController::unloadPlayerRequested, player_,
                    &PlayerEngine::unload);
    }
    return *renameFlow_;
}

void LibraryTab::attachPlayer(PlayerEngine& player) {
    player_ = &player;
    if (renameFlow_)
        connect(renameFlow_, &RenameFlowController::unloadPlayerRequested, player_, &PlayerEngine::unload);
    playerView_ = new PlayerView(player);
    playerSlot_->addWidget(playerView_);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    playerSlot_->addWidget(line);
    connect(table_, &TrackTableView::loadInPlayerRequested, &player,
            [&player](const KestruneCore::Track& track) { player.load(track); });
    // Selecting a track loads it; the one already loaded only when its file is no longer the one
    // loaded.
    connect(&library_, &LibraryViewModel::selectedTrackIDChanged, &player, [this, &player] {
        const auto id = library_.selectedTrackID();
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
            [&player](const std::set<KestruneCore::UUID>& ids) {
                const auto& loaded = player.loadedTrack();
                if (loaded && ids.contains(loaded->id))
                    player.unload();
            });
}

KestruneCore::RenameApplyInMemory updatingList(LibraryViewModel& library) {
    return [library = QPointer<LibraryViewModel>(&library)](
               const KestruneCore::UUID& id, const std::filesystem::path&,
               const KestruneCore::FileFingerprint& fingerprint) {
        QMetaObject::invokeMethod(
            library.data(),
            [library, id, fingerprint] {
                if (library)
                    library->updateTrackFingerprint(id, fingerprint);
            },
            Qt::QueuedConnection);
    };
}
