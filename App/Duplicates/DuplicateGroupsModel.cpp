#include "App/Duplicates/DuplicateGroupsModel.h"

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

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Top-level items carry no id; a child's id is its parent's row plus one.
constexpr quintptr kTopLevel = 0;

} // namespace

DuplicateGroupsModel::DuplicateGroupsModel(DuplicateFinderViewModel& viewModel, QObject* parent)
    : QAbstractItemModel(parent), vm_(viewModel) {
    connect(&vm_, &DuplicateFinderViewModel::findingsChanged, this, &DuplicateGroupsModel::rebuild);
    connect(&vm_, &DuplicateFinderViewModel::checkedChanged, this, &DuplicateGroupsModel::refreshChecks);
    connect(&vm_, &DuplicateFinderViewModel::busyChanged, this, &DuplicateGroupsModel::refreshChecks);
    rebuild();
}

void DuplicateGroupsModel::rebuild() {
    beginResetModel();
    tops_.clear();
    const auto& groups = vm_.acousticGroups();
    const auto& collisions = vm_.nameCollisions();
    const auto& tracks = vm_.tracksByID();
    if (!groups.empty()) {
        tops_.push_back({Kind::section, 0, qs(fmt::format("ACOUSTIC DUPLICATES ({})", groups.size())), {}});
        for (std::size_t i = 0; i < groups.size(); ++i) {
            Top top{Kind::group, i, {}, {}};
            for (const UUID& id : groups[i].trackIDs)
                if (tracks.contains(id))
                    top.children.emplace_back(id);
            tops_.push_back(std::move(top));
        }
    }
    if (!collisions.empty()) {
        tops_.push_back({Kind::section, 0, qs(fmt::format("NAME COLLISIONS ({})", collisions.size())), {}});
        for (std::size_t i = 0; i < collisions.size(); ++i) {
            Top top{Kind::collision, i, {}, {std::nullopt}};
            for (const UUID& id : collisions[i].trackIDs)
                if (tracks.contains(id))
                    top.children.emplace_back(id);
            tops_.push_back(std::move(top));
        }
    }
    endResetModel();
}

void DuplicateGroupsModel::refreshChecks() {
    for (std::size_t row = 0; row < tops_.size(); ++row) {
        const int n = static_cast<int>(tops_[row].children.size());
        if (n == 0)
            continue;
        const QModelIndex parent = index(static_cast<int>(row), 0);
        emit dataChanged(index(0, mainColumn, parent), index(n - 1, mainColumn, parent),
                         {Qt::CheckStateRole});
    }
}

QModelIndex DuplicateGroupsModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= columnCount_)
        return {};
    if (!parent.isValid())
        return row < static_cast<int>(tops_.size()) ? createIndex(row, column, kTopLevel) : QModelIndex();
    if (parent.internalId() != kTopLevel || parent.row() >= static_cast<int>(tops_.size()))
        return {};
    const auto& top = tops_[static_cast<std::size_t>(parent.row())];
    if (row >= static_cast<int>(top.children.size()))
        return {};
    return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex DuplicateGroupsModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kTopLevel)
        return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, kTopLevel);
}

int DuplicateGroupsModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return static_cast<int>(tops_.size());
    if (parent.internalId() != kTopLevel || parent.column() != 0)
        return 0;
    return static_cast<int>(tops_[static_cast<std::size_t>(parent.row())].children.size());
}

int DuplicateGroupsModel::columnCount(const QModelIndex&) const {
    return columnCount_;
}

DuplicateGroupsModel::Kind DuplicateGroupsModel::kind(const QModelIndex& index) const {
    if (!index.isValid())
        return Kind::section;
    if (index.internalId() == kTopLevel)
        return tops_[static_cast<std::size_t>(index.row())].kind;
    const auto& top = tops_[index.internalId() - 1];
    return top.children[static_cast<std::size_t>(index.row())] ? Kind::file : Kind::note;
}

bool DuplicateGroupsModel::inCollision(const QModelIndex& index) const {
    if (!index.isValid())
        return false;
    const auto row =
        index.internalId() == kTopLevel ? static_cast<std::size_t>(index.row()) : index.internalId() - 1;
    return tops_[row].kind == Kind::collision;
}

std::string DuplicateGroupsModel::findingID(const QModelIndex& index) const {
    if (!index.isValid())
        return {};
    const auto& top = tops_[index.internalId() == kTopLevel ? static_cast<std::size_t>(index.row())
                                                            : index.internalId() - 1];
    if (top.kind == Kind::group)
        return vm_.acousticGroups()[top.finding].id;
    if (top.kind == Kind::collision)
        return vm_.nameCollisions()[top.finding].id;
    return {};
}

const Track* DuplicateGroupsModel::track(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() == kTopLevel)
        return nullptr;
    const auto& id = tops_[index.internalId() - 1].children[static_cast<std::size_t>(index.row())];
    if (!id)
        return nullptr;
    auto it = vm_.tracksByID().find(*id);
    return it == vm_.tracksByID().end() ? nullptr : &it->second;
}

QModelIndex DuplicateGroupsModel::indexOfTrack(const UUID& id, bool collision) const {
    for (std::size_t row = 0; row < tops_.size(); ++row) {
        if ((tops_[row].kind == Kind::collision) != collision || tops_[row].kind == Kind::section)
            continue;
        const auto& children = tops_[row].children;
        for (std::size_t k = 0; k < children.size(); ++k)
            if (children[k] == id)
                return index(static_cast<int>(k), mainColumn, index(static_cast<int>(row), 0));
    }
    return {};
}

Qt::ItemFlags DuplicateGroupsModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kind(index) == Kind::file && index.column() == mainColumn) {
        const Track* t = track(index);
        // A group's winner is kept: its check box cannot be changed, here or in a collision.
        if (t && !vm_.isWinner(t->id) && !vm_.busy())
            f |= Qt::ItemIsUserCheckable;
    }
    return f;
}

QVariant DuplicateGroupsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (index.internalId() == kTopLevel)
        return topData(tops_[static_cast<std::size_t>(index.row())], index.column(), role);
    const auto& top = tops_[index.internalId() - 1];
    if (kind(index) == Kind::note) {
        if (index.column() == mainColumn && role == Qt::DisplayRole)
            return QString::fromUtf8(NameCollisionRow::kNote);
        if (role == Qt::ForegroundRole)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    }
    if (const Track* t = track(index))
        return fileData(top, *t, index.column(), role);
    return {};
}

QVariant DuplicateGroupsModel::topData(const Top& top, int column, int role) const {
    if (top.kind == Kind::section) {
        if (column == mainColumn && role == Qt::DisplayRole)
            return top.title;
        if (role == Qt::FontRole) {
            QFont f = QApplication::font();
            f.setBold(true);
            f.setPointSizeF(f.pointSizeF() * 0.88);
            return f;
        }
        if (role == Qt::ForegroundRole)
            return QApplication::palette().color(QPalette::PlaceholderText);
        return {};
    }
    const auto& tracks = vm_.tracksByID();
    if (top.kind == Kind::group) {
        const AcousticGroup& g = vm_.acousticGroups()[top.finding];
        const bool suppressed = vm_.isSuppressedGroup(g.id);
        std::optional<UUID> winner;
        if (auto w = vm_.winnerByGroupID().find(g.id); w != vm_.winnerByGroupID().end())
            winner = w->second;
        switch (column) {
        case mainColumn:
            if (role == LinesDelegate::kLinesRole) {
                QList<Line> lines{
                    {qs(AcousticGroupRow::canonicalName(g, winner, tracks)), Style::headline, false},
                    {qs(AcousticGroupRow::sizeLine(g.trackIDs.size(),
                                                   AcousticGroupRow::potentialSavings(g, winner, tracks))),
                     Style::secondary, false}};
                if (suppressed)
                    lines.push_back(
                        {QObject::tr("Suppressed \u2014 not counted as duplicates"), Style::tertiary, false});
                return LinesDelegate::lines(lines);
            }
            if (role == Qt::DecorationRole)
                return Icons::symbol("doc.on.doc", QApplication::palette().color(QPalette::Highlight));
            return {};
        case infoColumn:
            if (role == Qt::DisplayRole)
                return qs(AcousticGroupRow::matchText(g.averageSimilarity));
            if (role == Qt::ForegroundRole)
                return QApplication::palette().color(QPalette::PlaceholderText);
            return {};
        case actionColumn:
            if (role == Qt::DecorationRole && !suppressed)
                return Icons::symbol("ellipsis");
            if (role == Qt::ToolTipRole && !suppressed)
                return QObject::tr("Suppress this group");
            return {};
        default:
            return {};
        }
    }
    const NameCollision& c = vm_.nameCollisions()[top.finding];
    const bool suppressed = vm_.isSuppressedCollision(c.id);
    switch (column) {
    case mainColumn:
        if (role == LinesDelegate::kLinesRole) {
            QList<Line> lines{{qs(c.id), Style::headline, false},
                              {qs(fmt::format("{} files", c.trackIDs.size())), Style::secondary, false}};
            if (suppressed)
                lines.push_back(
                    {QObject::tr("Suppressed \u2014 marked as intentional"), Style::tertiary, false});
            return LinesDelegate::lines(lines);
        }
        if (role == Qt::DecorationRole)
            return Icons::symbol("exclamationmark.triangle", QColor(230, 130, 0));
        return {};
    case actionColumn:
        if (role == Qt::DecorationRole && !suppressed)
            return Icons::symbol("ellipsis");
        if (role == Qt::ToolTipRole && !suppressed)
            return QObject::tr("Mark as intentional (suppress)");
        return {};
    default:
        return {};
    }
}

QVariant DuplicateGroupsModel::fileData(const Top& top, const Track& t, int column, int role) const {
    const bool collision = top.kind == Kind::collision;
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
            return winner ? Icons::symbol("star.fill", QColor(230, 180, 0))
                          : Icons::symbol("star", QColor(160, 160, 160));
        if (role == Qt::ToolTipRole) {
            if (winner)
                return QObject::tr("Best version");
            if (collision)
                return vm_.isWinner(t.id) ? QObject::tr("Kept as the best version of its acoustic group")
                                          : QObject::tr("Mark this file to move or trash");
            return qs(t.fingerprint.absolutePath).toHtmlEscaped();
        }
        return {};
    case infoColumn:
        if (role == Qt::DisplayRole) {
            if (collision)
                return qs(NameCollisionRow::detailText(t));
            if (auto s = vm_.scoresByID().find(t.id); s != vm_.scoresByID().end())
                return qs(DuplicateFileRow::scoreText(s->second.total)) + QStringLiteral(" \u24D8");
            return {};
        }
        if (role == Qt::ToolTipRole && !collision && vm_.scoresByID().contains(t.id))
            return QObject::tr("Show how the keep-score is made up");
        if (role == Qt::FontRole && !collision) {
            QFont f = QApplication::font();
            f.setFamily(QStringLiteral("monospace"));
            f.setBold(true);
            return f;
        }
        return {};
    case actionColumn:
        if (role == Qt::DecorationRole)
            return Icons::symbol("play.fill");
        if (role == Qt::ToolTipRole)
            return QObject::tr("Play this file");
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
        return vm_.toggleChecked(t->id);
    }
    vm_.setChecked(t->id, checked);
    return true;
}
