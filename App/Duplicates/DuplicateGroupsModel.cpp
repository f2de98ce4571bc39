/*
 * Presents the view model's findings to a Qt item view and passes ticks back to it. Findings,
 * tracks, winners and checks stay in the view model and are looked up on request; kept here are
 * the closed findings, the playing file and the drawn icons. An index carries just a row and a
 * column and is resolved against rows(), so that list may change only inside a model reset.
 * Signals from the view model lead to a rebuild or a refresh of the checks.
 */
#include "App/Duplicates/DuplicateGroupsModel.h"
#include "App/Shared/QtText.h"

#include <algorithm>

#include <QApplication>
#include <QFont>
#include <QPalette>

#include <fmt/format.h>

#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Duplicates/DuplicateRows.h"
#include "App/Shared/Icons.h"
#include "App/Shared/LinesDelegate.h"

using namespace KestruneCore;
using Line = LinesDelegate::Line;
using Style = LinesDelegate::Style;

namespace {

QString disclosure(bool collapsed) {
    return collapsed ? QStringLiteral("\u25B8 ") : QStringLiteral("\u25BE ");
}

// Scaled from the application font, so headings follow it: 10 points give 8.8.
QFont sectionFont() {
    QFont f = QApplication::font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 0.88);
    return f;
}

QFont scoreFont() {
    QFont f = QApplication::font();
    f.setFamily(QStringLiteral("monospace"));
    f.setBold(true);
    return f;
}

} // namespace

QList<QFont> DuplicateGroupsModel::fonts() {
    return {sectionFont(), scoreFont()};
}

DuplicateGroupsModel::DuplicateGroupsModel(DuplicateFinderViewModel& viewModel, QObject* parent)
    : QAbstractItemModel(parent), vm_(viewModel) {
    connect(&vm_, &DuplicateFinderViewModel::findingsChanged, this, &DuplicateGroupsModel::rebuild);
    // Only the ticks change what the check boxes show. That an operation runs changes whether they
    // can be clicked, which the view asks (flags) at the click: no list-wide change for it, which at
    // the end of every refresh would come right after the list was reset anyway.
    connect(&vm_, &DuplicateFinderViewModel::checkedChanged, this, &DuplicateGroupsModel::refreshChecks);
    // The signals report only later changes, so findings the view model already holds are taken in
    // here.
    rebuild();
}

// The view model hands the list over made, every finding open: only the closed findings' lines are
// left out here.
void DuplicateGroupsModel::rebuild() {
    // collapsed_ is kept across the reset, so a finding that comes back with the same id stays
    // closed; an id that is gone matches no row.
    beginResetModel();
    leaveOutClosed();
    endResetModel();
}

// Section and finding rows pass through, since a closed finding needs its own row to be reopened.
// Row::finding is a position in one of two lists, and row.collision says which. A closed group
// with three files shrinks from four rows to one.
void DuplicateGroupsModel::leaveOutClosed() {
    closed_.clear();
    if (collapsed_.empty())
        return;
    for (const Row& row : vm_.listRows()) {
        const bool inFinding = row.kind == Kind::file || row.kind == Kind::note;
        if (inFinding && collapsed_.contains(row.collision ? vm_.nameCollisions()[row.finding].id
                                                           : vm_.acousticGroups()[row.finding].id))
            continue;
        closed_.push_back(row);
    }
}

// Drawing an icon's glyph takes a fraction of a millisecond, and each shown row asks for two or
// three on every paint: each icon is drawn once, for the colour it is drawn in.
QIcon DuplicateGroupsModel::icon(const char* name, const QColor& color) const {
    // The cache key needs a real colour, so an invalid one is resolved to the palette's text
    // colour; when that colour changes, the key does too and the icon is drawn anew.
    const QColor drawn = color.isValid() ? color : QApplication::palette().color(QPalette::WindowText);
    // A first request inserts a null icon, which the next test takes as not drawn yet. The flag
    // keeps a given colour apart from an equal palette colour, because Icons::symbol receives the
    // colour as passed, not as resolved.
    auto& cached = icons_[{name, drawn.rgba(), color.isValid()}];
    if (cached.isNull())
        cached = Icons::symbol(name, color);
    return cached;
}

// The choice hangs on collapsed_ alone, so code that changes that set must do so within a reset
// and refill closed_ before the reset ends.
const std::vector<DuplicateGroupsModel::Row>& DuplicateGroupsModel::rows() const {
    return collapsed_.empty() ? vm_.listRows() : closed_;
}

// The check boxes, and the collisions' notes that count them.
void DuplicateGroupsModel::refreshChecks() {
    // An empty list has no last row: size minus one would be -1, for which index() returns an
    // invalid index.
    if (!rows().empty())
        emit dataChanged(index(0, mainColumn), index(static_cast<int>(rows().size()) - 1, mainColumn),
                         {Qt::CheckStateRole, Qt::DisplayRole});
}

void DuplicateGroupsModel::setNowPlaying(std::optional<KestruneSupport::UUID> track, bool playing) {
    if (track == nowPlaying_ && playing == playing_)
        return;
    nowPlaying_ = track;
    playing_ = playing;
    // The whole column is announced, as the row that loses the pause icon and the one that gains
    // it can be anywhere in the list.
    if (!rows().empty())
        emit dataChanged(index(0, actionColumn), index(static_cast<int>(rows().size()) - 1, actionColumn),
                         {Qt::DecorationRole, Qt::ToolTipRole});
}

// The list has one level, so a valid parent gets nothing. The bounds are those of the present
// rows(); the look-ups by index.row() elsewhere don't check them again.
QModelIndex DuplicateGroupsModel::index(int row, int column, const QModelIndex& parent) const {
    if (parent.isValid() || row < 0 || column < 0 || column >= columnCount_ ||
        row >= static_cast<int>(rows().size()))
        return {};
    return createIndex(row, column);
}

QModelIndex DuplicateGroupsModel::parent(const QModelIndex&) const {
    return {};
}

int DuplicateGroupsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows().size());
}

int DuplicateGroupsModel::columnCount(const QModelIndex&) const {
    return columnCount_;
}

// An invalid index counts as a section, a kind that toggleCollapsed and setData both turn away.
DuplicateGroupsModel::Kind DuplicateGroupsModel::kind(const QModelIndex& index) const {
    if (!index.isValid())
        return Kind::section;
    return rows()[static_cast<std::size_t>(index.row())].kind;
}

bool DuplicateGroupsModel::inCollision(const QModelIndex& index) const {
    return index.isValid() && rows()[static_cast<std::size_t>(index.row())].collision;
}

// Section headings belong to no finding and yield an empty id. For other rows the flag must pick
// the list first: position 2 is one finding among the groups and another among the collisions.
std::string DuplicateGroupsModel::findingID(const QModelIndex& index) const {
    if (!index.isValid())
        return {};
    const Row& row = rows()[static_cast<std::size_t>(index.row())];
    if (row.kind == Kind::section)
        return {};
    return row.collision ? vm_.nameCollisions()[row.finding].id : vm_.acousticGroups()[row.finding].id;
}

// Null covers an invalid index, a row without a track and a track id that is not in the view
// model's map. The pointer leads into that map, so don't keep it past a change of the findings.
const Track* DuplicateGroupsModel::track(const QModelIndex& index) const {
    if (!index.isValid())
        return nullptr;
    const Row& row = rows()[static_cast<std::size_t>(index.row())];
    if (!row.track)
        return nullptr;
    auto it = vm_.tracksByID().find(*row.track);
    return it == vm_.tracksByID().end() ? nullptr : &it->second;
}

// Scans the shown rows from the top, so files of a closed finding give an invalid index. The flag
// matters because one track can be listed in a group and in a collision.
QModelIndex DuplicateGroupsModel::indexOfTrack(const KestruneSupport::UUID& id, bool collision) const {
    for (std::size_t r = 0; r < rows().size(); ++r)
        if (rows()[r].kind == Kind::file && rows()[r].collision == collision && rows()[r].track == id)
            return index(static_cast<int>(r), mainColumn);
    return {};
}

bool DuplicateGroupsModel::isCollapsed(const QModelIndex& index) const {
    return collapsed_.contains(findingID(index));
}

void DuplicateGroupsModel::toggleCollapsed(const QModelIndex& index) {
    const Kind k = kind(index);
    if (k != Kind::group && k != Kind::collision)
        return;
    // Read before the set changes: afterwards rows() may be another list, where this row number
    // means another line.
    const std::string id = findingID(index);
    beginResetModel();
    // erase returns how many ids it removed, so zero means the finding was open and is now to be
    // closed. Once the last id goes, rows() falls back to the view model's list.
    if (!collapsed_.erase(id))
        collapsed_.insert(id);
    leaveOutClosed();
    endResetModel();
}

Qt::ItemFlags DuplicateGroupsModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // A flat list: the view need not ask any row for children while it lays the list out. The view
    // asks every row for its flags on each layout and each change of the checks: one look-up at most.
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    // Tested before the row is looked up, so the other columns and a busy view model need no
    // look-up.
    if (index.column() != mainColumn || vm_.busy())
        return f;
    const Row& row = rows()[static_cast<std::size_t>(index.row())];
    // A group's winner is kept: its check box cannot be changed, here or in a collision.
    if (row.kind == Kind::file && row.track && !vm_.isWinner(*row.track))
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant DuplicateGroupsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Row& row = rows()[static_cast<std::size_t>(index.row())];
    // Answered for every column before the kinds are told apart: files and notes are set in by 18,
    // headings and finding rows by 0.
    if (role == LinesDelegate::kIndentRole)
        return row.kind == Kind::file || row.kind == Kind::note ? 18 : 0;
    switch (row.kind) {
    case Kind::section:
        if (index.column() == mainColumn && role == Qt::DisplayRole)
            return row.collision ? qs(fmt::format("NAME COLLISIONS ({})", vm_.nameCollisions().size()))
                                 : qs(fmt::format("ACOUSTIC DUPLICATES ({})", vm_.acousticGroups().size()));
        if (role == Qt::FontRole)
            return sectionFont();
        if (role == Qt::ForegroundRole)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    case Kind::note:
        if (index.column() == mainColumn && role == Qt::DisplayRole) {
            const auto& ids = vm_.nameCollisions()[row.finding].trackIDs;
            // Counted afresh on each request, which is why refreshChecks announces DisplayRole
            // too: with three files and one ticked, note() receives 1 and 3.
            const auto selected = static_cast<std::size_t>(
                std::count_if(ids.begin(), ids.end(), [&](const KestruneSupport::UUID& id) {
                    return vm_.checkedTrackIDs().contains(id);
                }));
            return QString::fromStdString(NameCollisionRow::note(selected, ids.size()));
        }
        if (role == Qt::ForegroundRole)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    case Kind::file:
        // A row whose track is not in the map shows blank but stays in the list, so row numbers
        // still match rows().
        if (const Track* t = track(index))
            return fileData(row, *t, index.column(), role);
        return {};
    case Kind::group:
    case Kind::collision:
        return findingData(row, index.column(), role);
    }
    return {};
}

QVariant DuplicateGroupsModel::findingData(const Row& top, int column, int role) const {
    const auto& tracks = vm_.tracksByID();
    if (top.kind == Kind::group) {
        const AcousticGroup& g = vm_.acousticGroups()[top.finding];
        const bool suppressed = vm_.isSuppressedGroup(g.id);
        // Stays empty when the group has no recorded winner; the headline then falls back to a
        // general name and no file is left out of the savings.
        std::optional<KestruneSupport::UUID> winner;
        if (auto w = vm_.winnerByGroupID().find(g.id); w != vm_.winnerByGroupID().end())
            winner = w->second;
        switch (column) {
        case mainColumn:
            if (role == LinesDelegate::kLinesRole) {
                QList<Line> lines{
                    {disclosure(collapsed_.contains(g.id)) +
                         qs(AcousticGroupRow::canonicalName(g, winner, tracks)),
                     Style::headline, false},
                    {qs(AcousticGroupRow::sizeLine(g.trackIDs.size(),
                                                   AcousticGroupRow::potentialSavings(g, winner, tracks))),
                     Style::secondary, false}};
                // A suppressed group stays listed with this third line, while its action column
                // loses both icon and tooltip.
                if (suppressed)
                    lines.push_back(
                        {QObject::tr("Suppressed \u2014 not counted as duplicates"), Style::tertiary, false});
                return LinesDelegate::lines(lines);
            }
            if (role == Qt::DecorationRole)
                return icon("doc.on.doc", QApplication::palette().color(QPalette::Highlight));
            return {};
        case infoColumn:
            if (role == Qt::DisplayRole)
                return qs(AcousticGroupRow::matchText(g.averageSimilarity));
            if (role == Qt::ForegroundRole)
                return QApplication::palette().color(QPalette::PlaceholderText);
            return {};
        case actionColumn:
            if (role == Qt::DecorationRole && !suppressed)
                return icon("ellipsis");
            if (role == Qt::ToolTipRole && !suppressed)
                return QObject::tr("Suppress this group");
            return {};
        default:
            return {};
        }
    }
    // Whatever is not a group is read as a collision, so callers must pass no other kind; data()
    // passes just these two.
    const NameCollision& c = vm_.nameCollisions()[top.finding];
    const bool suppressed = vm_.isSuppressedCollision(c.id);
    switch (column) {
    case mainColumn:
        if (role == LinesDelegate::kLinesRole) {
            QList<Line> lines{{disclosure(collapsed_.contains(c.id)) + qs(NameCollisionRow::title(c, tracks)),
                               Style::headline, false},
                              {qs(NameCollisionRow::sizeLine(c.trackIDs.size())), Style::secondary, false}};
            if (suppressed)
                lines.push_back(
                    {QObject::tr("Suppressed \u2014 marked as intentional"), Style::tertiary, false});
            return LinesDelegate::lines(lines);
        }
        if (role == Qt::DecorationRole)
            return icon("exclamationmark.triangle", QColor(230, 130, 0));
        return {};
    case actionColumn:
        if (role == Qt::DecorationRole && !suppressed)
            return icon("ellipsis");
        if (role == Qt::ToolTipRole && !suppressed)
            return QObject::tr("Mark as intentional (suppress)");
        return {};
    default:
        return {};
    }
}

QVariant DuplicateGroupsModel::fileData(const Row& top, const Track& t, int column, int role) const {
    const bool collision = top.collision;
    // The collision test must come first: for a collision's file, finding is a position among the
    // collisions, and on the group list it could pick the wrong entry or run past the end.
    const bool winner = !collision && [&] {
        const auto& g = vm_.acousticGroups()[top.finding];
        auto w = vm_.winnerByGroupID().find(g.id);
        return w != vm_.winnerByGroupID().end() && w->second == t.id;
    }();
    switch (column) {
    case mainColumn:
        if (role == Qt::CheckStateRole)
            return vm_.checkedTrackIDs().contains(t.id) ? Qt::Checked : Qt::Unchecked;
        if (role == LinesDelegate::kLinesRole) {
            QList<Line> lines{{qs(DuplicateFileRow::fileName(t)), Style::primary, false}};
            if (!collision)
                lines.push_back({qs(DuplicateFileRow::detailLine(t)), Style::secondary, false});
            lines.push_back({qs(DuplicateFileRow::folderPath(t)), Style::tertiary, true});
            return LinesDelegate::lines(lines);
        }
        if (role == Qt::DecorationRole && !collision)
            return winner ? icon("star.fill", QColor(230, 180, 0)) : icon("star", QColor(160, 160, 160));
        if (role == Qt::ToolTipRole) {
            if (winner)
                return QObject::tr("Best version");
            // The view model is asked because the local winner is false for collision files. A
            // file that wins its acoustic group has its box locked by flags(), and this text tells
            // the user why.
            if (collision)
                return vm_.isWinner(t.id) ? QObject::tr("Kept as the best version of its acoustic group")
                                          : QObject::tr("Mark this file to move or trash");
            // Qt shows a tooltip that looks like markup as rich text, so a folder name in angle
            // brackets could be taken for a tag if it were not escaped.
            return qs(t.fingerprint.absolutePath).toHtmlEscaped();
        }
        return {};
    case infoColumn:
        if (role == Qt::DisplayRole) {
            if (collision)
                return qs(NameCollisionRow::detailText(t));
            // A track may have no score, which leaves the cell empty; the tooltip below makes the
            // same test, so it is not offered on an empty cell.
            if (auto s = vm_.scoresByID().find(t.id); s != vm_.scoresByID().end())
                return qs(DuplicateFileRow::scoreText(s->second.total)) + QStringLiteral("  (i)");
            return {};
        }
        if (role == Qt::ToolTipRole && !collision && vm_.scoresByID().contains(t.id))
            return QObject::tr("Show how the keep-score is made up");
        if (role == Qt::FontRole && !collision)
            return scoreFont();
        return {};
    case actionColumn: {
        // An empty nowPlaying_ equals no id, so no row shows pause then. A track listed twice
        // shows it in both rows.
        const bool playing = playing_ && nowPlaying_ == t.id;
        if (role == Qt::DecorationRole)
            return icon(playing ? "pause.fill" : "play.fill");
        if (role == Qt::ToolTipRole)
            return playing ? QObject::tr("Pause") : QObject::tr("Play this file");
        return {};
    }
    case revealColumn:
        if (!collision)
            return {};
        // Words, not the folder symbol: without an icon theme that is an empty square, a column of
        // what look like unlabelled check boxes beside the real ones.
        if (role == Qt::DisplayRole)
            return QObject::tr("Reveal");
        if (role == Qt::ForegroundRole)
            return QApplication::palette().color(QPalette::Link);
        if (role == Qt::ToolTipRole)
            return QObject::tr("Reveal in File Manager");
        return {};
    default:
        return {};
    }
}

bool DuplicateGroupsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || kind(index) != Kind::file || index.column() != mainColumn)
        return false;
    const Track* t = track(index);
    if (!t)
        return false;
    const bool checked = value.toInt() == Qt::Checked;
    if (inCollision(index)) {
        // A collision line's box flips the selection whatever it is given, and says so in the log.
        if (checked == vm_.checkedTrackIDs().contains(t->id))
            return false;
        // Reached only when the wanted state differs from the present one, so the flip lands on
        // it. Without the test above, asking for Checked on a ticked box would clear it.
        return vm_.toggleChecked(t->id);
    }
    // This call takes the wanted state, so nothing is compared first. No dataChanged is emitted
    // here: the repaint hangs on the view model's checkedChanged.
    vm_.setChecked(t->id, checked);
    return true;
}
