/*
 * Builds the column of attached and hidden drives and paints the drive rows. setDrives() turns
 * each drive into a model item whose roles carry the title, subtitle, colour and id, and the
 * delegate paints from those roles without seeing the drive. A change of the current row is
 * reported by id, while changes made by the code itself are kept silent through
 * updatingSelection_. The hidden section is separate: refreshHidden() rebuilds it from the store,
 * on the store's callback or when the list is opened or closed.
 */
#include "App/USB/USBSidebarView.h"

#include <algorithm>

#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Shared/Icons.h"
#include "App/USB/USBCard.h"
#include "App/USB/USBIdentityCard.h"
#include "KestruneSupport/ByteCountFormatter.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;
using USBStyle::Font;

std::vector<HiddenDriveIdentity> sortedHiddenDrives(const HiddenDrivesStore::HiddenSet& set) {
    // Each composed name is computed once and kept beside its identity, so sorting does not
    // normalise again at every comparison. The keys compare by bytes, which for UTF-8 is code
    // point order: "Zed" comes before "alpha". The key serves the order alone; the returned
    // identity keeps its own name.
    std::vector<std::pair<std::string, HiddenDriveIdentity>> keyed;
    for (const auto& identity : set)
        keyed.emplace_back(KestruneSupport::toNFC(identity.displayName()), identity);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HiddenDriveIdentity> out;
    for (auto& [key, identity] : keyed)
        out.push_back(std::move(identity));
    return out;
}

std::string USBDriveRowDelegate::subtitle(const USBDrive& drive) {
    const std::string fs =
        drive.filesystem ? KestruneSupport::uppercased(toString(*drive.filesystem)) : "\u2014";
    return fs + " \u00B7 " + KestruneSupport::ByteCountFormatter::fileStyle(drive.totalCapacityBytes);
}

QColor USBDriveRowDelegate::driveColor(const USBDrive& drive) {
    // A drive without a filesystem gets its colour here, before compatibility is asked about.
    if (!drive.filesystem)
        return USBStyle::orange();
    return drive.isPioneerCompatible() ? USBStyle::blue() : USBStyle::yellow();
}

QSize USBDriveRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height is fixed, and paint() fits its layout into it: 4 pixels off the top and bottom
    // leave 36 for the icon and the two lines of text.
    return QSize(option.rect.width(), 44);
}

void USBDriveRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // The style draws just the row's background and selection, because text and icon are removed
    // from a copy of the option. They must be cleared after initStyleOption(), which fills them
    // from the index. The painting below would otherwise land on top of the standard text.
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    option.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, p, option.widget);
    // The painter is shared with the other rows, so the fonts and pens set below are undone by
    // restore().
    p->save();
    const QRect r = option.rect.adjusted(8, 4, -8, -4);
    const QColor color = index.data(colorRole).value<QColor>();
    Icons::symbol("externaldrive", color).paint(p, QRect(r.left(), r.center().y() - 10, 20, 20));
    const bool selected = option.state & QStyle::State_Selected;
    const QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::WindowText);
    // The icon is 20 pixels wide, which leaves a gap of 10 before the text.
    const int left = r.left() + 30;
    const QFont titleFont = USBStyle::font(Font::callout), subFont = USBStyle::font(Font::caption2);
    const QFontMetrics tm(titleFont), sm(subFont);
    // Centres title and subtitle as one block. With line heights of 17 and 13 the block is 17 + 2
    // + 13 = 32 high and starts 16 above the centre.
    const int top = r.center().y() - (tm.height() + 2 + sm.height()) / 2;
    p->setFont(titleFont);
    p->setPen(text);
    const QRect titleRect(left, top, r.right() - left, tm.height());
    p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                tm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, titleRect.width()));
    p->setFont(subFont);
    // The subtitle fades the title's colour instead of using a fixed grey, so it also follows the
    // highlighted text colour on a selected row.
    QColor sub = text;
    sub.setAlphaF(0.62f);
    p->setPen(sub);
    p->drawText(QRect(left, titleRect.bottom() + 2, r.right() - left, sm.height()),
                Qt::AlignLeft | Qt::AlignVCenter, index.data(subtitleRole).toString());
    p->restore();
}

USBSidebarView::USBSidebarView(HiddenDrivesStore& hiddenDrives, QWidget* parent)
    : QWidget(parent), hiddenDrives_(hiddenDrives) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = USBStyle::label(tr("Drives"), Font::caption, USBStyle::secondary(), true);
    header->setContentsMargins(12, 12, 12, 4);
    layout->addWidget(header);

    list_ = new QListView;
    list_->setObjectName(QStringLiteral("drives"));
    list_->setModel(&model_);
    // A view does not take ownership of its delegate; the list as parent deletes it.
    list_->setItemDelegate(new USBDriveRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(list_, 1);
    // Must follow setModel(), which gives the view a new selection model; a connection made
    // earlier would listen to the old one.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Skips changes made by setDrives() and setSelection(), which would otherwise be
                // reported back as the user's choice. An invalid index means that no row is
                // current, so this signal is not sent for a cleared selection.
                if (updatingSelection_ || !current.isValid())
                    return;
                emit selectionChanged(current.data(USBDriveRowDelegate::idRole).toString().toStdString());
            });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex index = list_->indexAt(pos);
        if (!index.isValid())
            return;
        // The position is in the viewport's coordinates, hence the mapping through the viewport.
        // exec() blocks until the menu closes, which keeps the local menu of contextMenuForRow()
        // alive for as long as it is shown.
        contextMenuForRow(index.row(), [&](QMenu& menu) { menu.exec(list_->viewport()->mapToGlobal(pos)); });
    });

    noDrives_ = USBStyle::label(tr("No drives connected"), Font::callout, USBStyle::tertiary());
    noDrives_->setObjectName(QStringLiteral("noDrives"));
    noDrives_->setContentsMargins(12, 12, 12, 12);
    noDrives_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(noDrives_);
    // With no drives the list is hidden, and this stretch takes its place in pushing the hidden
    // section to the bottom.
    layout->addStretch();

    hiddenSection_ = new QWidget;
    hiddenSection_->setObjectName(QStringLiteral("hiddenSection"));
    auto* section = new QVBoxLayout(hiddenSection_);
    section->setContentsMargins(12, 0, 12, 12);
    section->setSpacing(4);
    hiddenHeader_ = new QToolButton;
    hiddenHeader_->setObjectName(QStringLiteral("hiddenHeader"));
    hiddenHeader_->setAutoRaise(true);
    hiddenHeader_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    hiddenHeader_->setFont(USBStyle::font(Font::caption, true));
    connect(hiddenHeader_, &QToolButton::clicked, this,
            [this] { setShowingHiddenList(!isShowingHiddenList_); });
    section->addWidget(hiddenHeader_);
    hiddenRows_ = new QWidget;
    hiddenRowsLayout_ = new QVBoxLayout(hiddenRows_);
    hiddenRowsLayout_->setContentsMargins(0, 0, 0, 0);
    hiddenRowsLayout_->setSpacing(4);
    section->addWidget(hiddenRows_);
    layout->addWidget(hiddenSection_);

    // Needs list_ and noDrives_ to exist, and sets which of the two is visible at the start.
    setDrives({});
    // Comes last because the callback works on the hidden section's widgets, which must have been
    // built by then.
    hiddenSink_ = hiddenDrives_.subscribe([this](const HiddenDrivesStore::HiddenSet&) { refreshHidden(); });
}

void USBSidebarView::setDrives(const std::vector<USBDrive>& drives) {
    // An unchanged list keeps its items and selection. An empty list is never skipped: the
    // constructor passes one while drives_ is already empty, and the visibility below must still
    // be set.
    if (drives == drives_ && model_.rowCount() == static_cast<int>(drives.size()) && !drives.empty())
        return;
    drives_ = drives;
    updatingSelection_ = true;
    const QModelIndex current = list_->currentIndex();
    // The id is read before the model is cleared, since the index does not survive that. It is
    // what finds the drive again if its row has moved.
    const QString selected =
        current.isValid() ? current.data(USBDriveRowDelegate::idRole).toString() : QString();
    model_.clear();
    for (const auto& d : drives_) {
        auto* item = new QStandardItem(QString::fromStdString(driveTitle(d)));
        item->setData(QString::fromStdString(USBDriveRowDelegate::subtitle(d)),
                      USBDriveRowDelegate::subtitleRole);
        item->setData(USBDriveRowDelegate::driveColor(d), USBDriveRowDelegate::colorRole);
        item->setData(QString::fromStdString(d.id), USBDriveRowDelegate::idRole);
        item->setToolTip(QString::fromStdString(driveTitle(d)).toHtmlEscaped());
        model_.appendRow(item);
    }
    // The flag is a plain bool, not a counter, and setSelection() sets and resets it itself, so
    // the guarded part ends before that call.
    updatingSelection_ = false;
    list_->setVisible(!drives_.empty());
    noDrives_->setVisible(drives_.empty());
    // If the selected drive is gone, setSelection() finds no row and clears the selection without
    // emitting selectionChanged().
    if (!selected.isEmpty())
        setSelection(selected.toStdString());
}

void USBSidebarView::setSelection(const std::optional<std::string>& id) {
    updatingSelection_ = true;
    QModelIndex found;
    // Without an id the loop does not run, and the selection is cleared below just as for an
    // unknown id.
    for (int row = 0; id && row < model_.rowCount(); ++row)
        if (model_.item(row)->data(USBDriveRowDelegate::idRole).toString().toStdString() == *id)
            found = model_.index(row, 0);
    if (found.isValid())
        list_->selectionModel()->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect);
    else
        list_->selectionModel()->clear();
    updatingSelection_ = false;
}

void USBSidebarView::contextMenuForRow(int row, const std::function<void(QMenu&)>& inspect) {
    // Model rows and drives_ are filled in the same order, so a row number is valid for both.
    if (row < 0 || row >= static_cast<int>(drives_.size()))
        return;
    QMenu menu;
    // A copy, also captured by the action: the list can be replaced while the menu is open, and a
    // reference into drives_ would then dangle.
    const USBDrive drive = drives_[row];
    menu.addAction(tr("Hide this drive"), this, [this, drive] { emit hideRequested(drive); });
    inspect(menu);
}

void USBSidebarView::setShowingHiddenList(bool showing) {
    isShowingHiddenList_ = showing;
    refreshHidden();
}

void USBSidebarView::refreshHidden() {
    const auto& hidden = hiddenDrives_.hidden();
    // Hiding the section leaves isShowingHiddenList_ alone, so a list that was open is open again
    // when the next drive is hidden.
    hiddenSection_->setVisible(!hidden.empty());
    hiddenHeader_->setText(tr("Hidden (%1)").arg(hidden.size()));
    hiddenHeader_->setIcon(
        Icons::symbol(isShowingHiddenList_ ? "chevron.down" : "chevron.right", USBStyle::secondary()));
    // Old rows go before the early return, so a closed list holds no rows and an open one no
    // duplicates.
    USBStyle::clear(hiddenRowsLayout_);
    hiddenRows_->setVisible(isShowingHiddenList_ && !hidden.empty());
    if (!isShowingHiddenList_)
        return;
    for (const auto& identity : sortedHiddenDrives(hidden)) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("hiddenRow"));
        auto* l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        auto* name = USBStyle::label(QString::fromStdString(identity.displayName()), Font::caption2,
                                     USBStyle::tertiary());
        name->setObjectName(QStringLiteral("name"));
        l->addWidget(name, 1);
        auto* restore = new QPushButton(tr("Restore"));
        restore->setObjectName(QStringLiteral("restore"));
        restore->setFont(USBStyle::font(Font::caption2));
        // The identity is captured by value because the sorted list ends with this loop, long
        // before a click.
        connect(restore, &QPushButton::clicked, this, [this, identity] { hiddenDrives_.restore(identity); });
        l->addWidget(restore);
        hiddenRowsLayout_->addWidget(row);
    }
}
