/*
 * Shows the library's folders and track filters as two lists and turns clicks on them into library
 * calls. Data flows one way: a click changes the library, the library signals, and
 * rebuildFolders() or rebuildFilters() fills its list again from scratch. Folder rows carry no
 * data, so the row number must match the index in librarySources(); filter rows carry their kind
 * and grade in item data. The view also asks the library to list the selected folder when the
 * selection changes and when a scan ends.
 */
#include "App/Library/SidebarView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Library/LibraryViewModel.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"

using namespace KestruneCore;

namespace {
// Makes a small, bold, dimmed heading: a 10 point font becomes 8.5.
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
    // Each row holds a name and a path; cutting in the middle keeps both ends of a long path
    // readable without a horizontal scroll bar.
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
        const auto folders = library_.librarySources();
        // Clearing and filling the list also moves the current row, and rebuilding_ keeps that
        // from changing the selection. The size check covers the hint row, which is row 0 while
        // there are no folders.
        if (rebuilding_ || row < 0 || row >= static_cast<int>(folders.size()))
            return;
        library_.setSelectedSourceID(folders[static_cast<std::size_t>(row)].id);
    });
    connect(folders_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // A click on empty space finds no item and gives row -1, so no menu opens.
        const int row = folders_->row(folders_->itemAt(pos));
        const auto folders = library_.librarySources();
        if (row < 0 || row >= static_cast<int>(folders.size()))
            return;
        // A copy, which the actions copy again: the list can be rebuilt while the menu is open,
        // and a row number or reference might then mean another folder.
        const SourceItem item = folders[static_cast<std::size_t>(row)];
        QMenu menu(this);
        menu.addAction(tr("Scan (use cache)"), this, [this, item] {
            // The scan call takes no folder and works on the selection, so the selection has to be
            // set first.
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
        // The position is relative to the viewport, not to the list widget with its frame.
        menu.exec(folders_->viewport()->mapToGlobal(pos));
    });
    // Listens for clicks, not for changes of the current row, so that rebuildFilters() can clear
    // and refill the list without setting a filter.
    connect(filters_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // Both values are read before setFilter(), since a filter change rebuilds the list and
        // deletes this item.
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
                // The signal comes many times per scan, so the flag picks out the step from
                // scanning to not scanning: states of true, true, false, false list the folder
                // once, at the third. Changes with no scan before them do nothing.
                if (library_.isScanning()) {
                    scanned = true;
                } else if (scanned) {
                    scanned = false;
                    listSelectedFolder();
                }
            });
    // The rows depend on the tracks, their grades, their compatibility and the active filter, so a
    // change to any of the four rebuilds them.
    connect(&library_, &LibraryViewModel::tracksChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::gradesChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::compatibilityChanged, this, &SidebarView::rebuildFilters);
    connect(&library_, &LibraryViewModel::filterChanged, this, &SidebarView::rebuildFilters);
    rebuildFolders();
    rebuildFilters();
}

void SidebarView::rebuildFolders() {
    // Stays set until the last row is in, as clear() and setCurrentItem() below both make the list
    // report a new current row.
    rebuilding_ = true;
    folders_->clear();
    const auto folders = library_.librarySources();
    if (folders.empty()) {
        auto* hint = new QListWidgetItem(tr("No folders yet.\nClick + to add one."));
        // Without flags the hint can be neither selected nor clicked.
        hint->setFlags(Qt::NoItemFlags);
        folders_->addItem(hint);
    }
    QColor accent = palette().color(QPalette::Highlight);
    for (const auto& s : folders) {
        auto* item = new QListWidgetItem(Icons::symbol("folder.fill", accent),
                                         QString::fromStdString(s.displayName) + "\n" +
                                             QString::fromStdString(s.path));
        // Qt guesses whether a tooltip is rich text, so a path containing something like <b> is
        // escaped to keep it from being read as markup.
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
    // Counts only tracks with a compatibility result that isn't ok; a track without a result isn't
    // counted.
    int unsupported = 0;
    for (const auto& [id, c] : library_.compatibilityByTrackID())
        if (!c.ok)
            ++unsupported;
    // Stores kind and grade under the two roles that the click handler reads, so both places must
    // change together.
    auto addRow = [&](const TrackFilter& f, int count, const QColor& color) {
        auto* item = new QListWidgetItem(Icons::symbol(f.systemImage(), color),
                                         f.label() + "  (" + QString::number(count) + ")");
        item->setData(Qt::UserRole, static_cast<int>(f.kind));
        item->setData(Qt::UserRole + 1, static_cast<int>(f.grade));
        // The active filter is marked with a background of its own because clearing the list on
        // each rebuild loses the list's selection.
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
        // Grades without tracks get no row, while the row for all tracks above is added whenever
        // the list is shown.
        if (it != counts.end() && it->second > 0)
            addRow(TrackFilter::forGrade(g), it->second, GradeStyle::color(g));
    }
    if (library_.issueCount() > 0)
        addRow(TrackFilter::issues(), library_.issueCount(), GradeStyle::red());
    if (unsupported != 0)
        addRow(TrackFilter::unsupported(), unsupported, GradeStyle::red());
}
