/*
 * Presents the library's visible tracks as a flat table, or as a two-level tree of folders with
 * their tracks. Tracks are referred to by their position in the library's list: keys_ holds sort
 * values at those positions, rows_ the visible positions in sorted order, and groups_ the same
 * positions split by folder. rebuildKeys() refills the keys and calls refresh(), which fetches the
 * visible rows and has sortRows() order and group them; text columns are ranked on the way when a
 * sort needs them. Lookups by the view go back through trackIndex(). Any change to rows_ or
 * groups_ has to happen between Qt's reset or layout signals.
 */
#include "App/Library/TrackTableModel.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "App/Shared/Formatters.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Library/SortKey.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;

namespace TrackSortKeys {

// Orders grades from worst to best, from 0 for failed to 5 for excellent. A track without a grade
// gets 99 and so comes last in an ascending sort.
int gradeRank(const Track& t) {
    if (!t.grade)
        return 99;
    switch (*t.grade) {
    case QualityGrade::failed:
        return 0;
    case QualityGrade::poor:
        return 1;
    case QualityGrade::unsupported:
        return 2;
    case QualityGrade::acceptable:
        return 3;
    case QualityGrade::good:
        return 4;
    case QualityGrade::excellent:
        return 5;
    }
    return 99;
}

// Trimming and lower case make spellings of one genre equal: " Techno " and "techno" both give
// "0techno". An absent genre and a blank one both give "1".
QString genreSort(const Track& t) {
    const QString trimmed = QString::fromStdString(t.tags.genre.value_or("")).trimmed();
    return trimmed.isEmpty() ? QStringLiteral("1") : QStringLiteral("0") + trimmed.toLower();
}

// Empty for a codec that is absent or unknown, so the two rank alike; data() turns the empty text
// into the missing-value text.
QString codecDisplay(const Track& t) {
    if (!t.codec || *t.codec == AudioCodec::unknown)
        return {};
    return QString::fromStdString(displayName(*t.codec));
}

// Returns the Camelot code as text, such as 8A for A minor, and an empty string without a key.
// rankColumn() has the number made from it.
std::string keyRank(const Track& t) {
    return t.key ? t.key->camelot() : std::string();
}

} // namespace TrackSortKeys

// The library is held by reference and must outlive the model. Its track list is read right here,
// so it has to be usable already.
TrackTableModel::TrackTableModel(LibraryViewModel& library, QObject* parent)
    : QAbstractItemModel(parent), library_(library) {
    rebuildKeys();
}

// Lists the columns without a default, so that a compiler warning for unhandled enum values can
// point out a new column that has no title.
QString TrackTableModel::title(Column column) {
    switch (column) {
    case name:
        return tr("Track");
    case format:
        return tr("Format");
    case bitrate:
        return tr("Bitrate");
    case sample:
        return tr("Sample");
    case bitDepth:
        return tr("Bit Depth");
    case bpm:
        return tr("BPM");
    case key:
        return tr("Key");
    case genre:
        return tr("Genre");
    case cutoff:
        return tr("Cutoff");
    case duration:
        return tr("Duration");
    case loudness:
        return tr("Loudness");
    case grade:
        return tr("Grade");
    case kColumnCount:
        break;
    }
    return {};
}

namespace {

// Dense ranks of a column with few distinct values (formats, keys, genres): its text is derived
// from a track once per distinct raw value, and each distinct text is ranked once.
template <class Raw, class Derive>
std::vector<int> ranksOfFew(const std::vector<Track>& tracks, Raw raw, Derive derive) {
    // Two lookups share one set of slots: raw value to slot, and derived text to slot. For the
    // genres "House", "house" and "Techno" the raw lookup has three entries, but the texts
    // "0house", "0house" and "0techno" give slots 0, 0 and 1, so just two texts are ranked.
    std::unordered_map<std::invoke_result_t<Raw, const Track&>, std::size_t> slotByRaw;
    std::unordered_map<std::string, std::size_t> slotByText;
    std::vector<std::string> distinct;
    std::vector<std::size_t> slotOf(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // The 0 is a placeholder, replaced below with the real slot as soon as the raw value turns
        // out to be new.
        auto [known, added] = slotByRaw.try_emplace(raw(tracks[i]), 0);
        if (added) {
            std::string text = derive(tracks[i]);
            // The map copies the text and takes the current size as its slot, which is where the
            // push below then puts it. Moving the text afterwards is therefore fine.
            auto [slot, isNew] = slotByText.try_emplace(text, distinct.size());
            if (isNew)
                distinct.push_back(std::move(text));
            known->second = slot->second;
        }
        slotOf[i] = known->second;
    }
    const std::vector<int> distinctRanks = localizedStandardRanks(distinct);
    // Spreads the ranks of the distinct texts back over the tracks, through the slot noted for
    // each.
    std::vector<int> out(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        out[i] = distinctRanks[slotOf[i]];
    return out;
}

} // namespace

// Needed whenever track values other than the grade change, since refresh() by itself notices only
// a different number of tracks. The values are given by position and must follow the field order
// of Keys; the four leading zeros stand for the name, codec, key and genre ranks.
void TrackTableModel::rebuildKeys() {
    const auto& tracks = library_.tracks();
    keys_.clear();
    keys_.reserve(tracks.size());
    for (const Track& t : tracks)
        keys_.push_back(
            Keys{0, 0, 0, 0, TrackSortKeys::gradeRank(t), static_cast<int>(t.declaredBitrateKbps.value_or(0)),
                 static_cast<int>(t.sampleRate.value_or(0)), static_cast<int>(t.bitDepth.value_or(0)),
                 static_cast<int>(t.spectralCutoffHz.value_or(0)), t.bpm.value_or(0), t.duration.value_or(0),
                 // Tracks without a measurement sort first, as with the other numbers.
                 t.loudnessLUFS.value_or(-1e9)});
    // The text ranks have just been reset to zero, so their flags must go before refresh() sorts;
    // otherwise rankColumn() would skip the work and the sort would see equal values.
    ranked_ = {};
    refresh();
}

// Ranking the names of 100,000 tracks costs more than sorting them; the other text columns are
// ranked only once a sort by them asks.
void TrackTableModel::rankColumn(Column column) {
    // The ranks stay good until rebuildKeys() clears the flags, so sorting again by the same
    // column costs no new ranking.
    if (ranked_[column])
        return;
    const auto& tracks = library_.tracks();
    std::vector<int> ranks;
    // Points at the member of Keys that receives the ranks, so the loop at the end serves the four
    // text columns alike.
    int Keys::*field = nullptr;
    switch (column) {
    // Names are mostly distinct, so they are ranked one per track, without the detour through
    // shared slots.
    case name: {
        std::vector<std::string> names(tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i)
            names[i] = tracks[i].displayName();
        ranks = localizedStandardRanks(names);
        field = &Keys::name;
        break;
    }
    // The raw values are looked up without copying: enum values, and the genre text in place.
    case format:
        // A track without a codec is looked up as -1. Its text is empty, like that of an unknown
        // codec, so both end up with the same rank.
        ranks = ranksOfFew(
            tracks, [](const Track& t) { return t.codec ? static_cast<int>(*t.codec) : -1; },
            [](const Track& t) { return TrackSortKeys::codecDisplay(t).toStdString(); });
        field = &Keys::codec;
        break;
    case key:
        ranks = ranksOfFew(
            tracks,
            [](const Track& t) {
                // Gives each pair of root and mode its own number: root 9 is 18 in major and 19 in
                // minor.
                return t.key ? static_cast<int>(t.key->root() * 2 + (t.key->mode() == MusicalMode::minor))
                             : -1;
            },
            TrackSortKeys::keyRank);
        field = &Keys::key;
        break;
    case genre:
        ranks = ranksOfFew(
            tracks,
            [](const Track& t) {
                // The view points into the track's own string, which outlives the lookup table. A
                // missing tag uses a view of one zero byte and so differs from an empty tag here,
                // yet both derive the text "1" and share a rank.
                return t.tags.genre ? std::string_view(*t.tags.genre) : std::string_view("\0", 1);
            },
            [](const Track& t) { return TrackSortKeys::genreSort(t).toStdString(); });
        field = &Keys::genre;
        break;
    // The numeric columns and the grade already have their values from rebuildKeys() and need no
    // ranking.
    default:
        return;
    }
    ranked_[column] = true;
    for (std::size_t i = 0; i < keys_.size() && i < ranks.size(); ++i)
        keys_[i].*field = ranks[i];
}

// Takes over changed grades with as little disturbance as the situation allows: a full rebuild if
// the number of tracks differs, a reset if the filter depends on grades, a re-sort that keeps
// selections if order or headers depend on them, and otherwise just a repaint. The other sort keys
// are left as they were.
void TrackTableModel::updateGrades() {
    const auto& tracks = library_.tracks();
    if (keys_.size() != tracks.size()) {
        rebuildKeys();
        return;
    }
    for (std::size_t i = 0; i < tracks.size(); ++i)
        keys_[i].gradeRank = TrackSortKeys::gradeRank(tracks[i]);
    const TrackFilter::Kind filter = library_.filter().kind;
    if (filter == TrackFilter::Kind::grade || filter == TrackFilter::Kind::issues) {
        // Rows come and go: nothing of the old list of rows can be kept.
        refresh();
        return;
    }
    // Grade may also be a later key that settles ties, so the whole sort order is searched and not
    // just its first entry.
    const bool sortedByGrade =
        std::any_of(sortOrder_.begin(), sortOrder_.end(), [](const SortKey& k) { return k.column == grade; });
    // A folder's header counts its grades.
    if (sortedByGrade || grouped_)
        resortKeepingPositions();
    else if (!rows_.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumnCount - 1));
}

// Re-sorts the same set of rows while persistent indexes, such as a view's selection, keep
// following their track or folder. Qt needs this order: announce the change, note what the old
// indexes mean, sort, then hand over the new indexes and announce the end.
void TrackTableModel::resortKeepingPositions() {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Read after the signal, because views may create persistent indexes in answer to it.
    const QModelIndexList before = persistentIndexList();
    // What each persistent index points at: a track, or a folder's header.
    struct Target {
        std::optional<std::size_t> track;
        std::string folder;
    };
    std::vector<Target> targets;
    targets.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& i : before) {
        // A folder is remembered by its path, since sortRows() rebuilds groups_ and may give the
        // folder another row.
        if (grouped_ && i.internalId() == 0 && i.row() < static_cast<int>(groups_.size()))
            targets.push_back({std::nullopt, groups_[static_cast<std::size_t>(i.row())].folderPath});
        else
            targets.push_back({trackIndex(i), {}});
    }
    // From here on the old indexes can no longer be resolved; their targets had to be collected
    // first.
    sortRows();
    constexpr int kGone = -1;
    // For each track, its place after the sort. The third track of the second folder has {1, 2};
    // row 5 of the flat list has {-1, 5}; a track not shown keeps -1 as its row.
    std::vector<std::pair<int, int>> placeOf(library_.tracks().size(), {kGone, kGone}); // (group, row)
    std::unordered_map<std::string, int> groupOf;
    if (grouped_) {
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            groupOf.emplace(groups_[g].folderPath, static_cast<int>(g));
            for (std::size_t r = 0; r < groups_[g].indices.size(); ++r)
                placeOf[groups_[g].indices[r]] = {static_cast<int>(g), static_cast<int>(r)};
        }
    } else {
        for (std::size_t r = 0; r < rows_.size(); ++r)
            placeOf[rows_[r]] = {kGone, static_cast<int>(r)};
    }
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k) {
        const Target& target = targets[static_cast<std::size_t>(k)];
        const int column = before[k].column();
        QModelIndex moved;
        // Either a folder's header or an old index that led to no track. The latter has an empty
        // folder path and stays invalid.
        if (!target.track) {
            if (auto g = groupOf.find(target.folder); !target.folder.empty() && g != groupOf.end())
                moved = index(g->second, column);
        } else if (*target.track < placeOf.size() && placeOf[*target.track].second != kGone) {
            // In the flat list the row is top-level; in a grouped one the index has to be built
            // under its folder's header.
            const auto [g, r] = placeOf[*target.track];
            moved = g == kGone ? index(r, column) : index(r, column, index(g, 0));
        }
        // Invalid results are added too, because Qt pairs the old and new lists by position.
        after.push_back(moved);
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Brings a track's key for any column to a double, so that sortRows() can compare columns of
// different types in one way.
double TrackTableModel::sortValue(const Keys& x, Column column) {
    switch (column) {
    case name:
        return x.name;
    case format:
        return x.codec;
    case bitrate:
        return x.bitrate;
    case sample:
        return x.sampleRate;
    case bitDepth:
        return x.bitDepth;
    case bpm:
        return x.bpm;
    case key:
        return x.key;
    case genre:
        return x.genre;
    case cutoff:
        return x.cutoff;
    case duration:
        return x.duration;
    case loudness:
        return x.loudness;
    case grade:
        return x.gradeRank;
    case kColumnCount:
        break;
    }
    return 0;
}

// Sorts rows_ in place and rebuilds the groups, without emitting signals itself: callers wrap it
// in a reset or layout change. The entries of rows_ must be valid positions in keys_.
void TrackTableModel::sortRows() {
    for (const SortKey& k : sortOrder_)
        rankColumn(k.column);
    // Each row's values in sort order, side by side and negated where the order descends, so that
    // the sort compares plain numbers. Every key (a rank, a rate, a count) is exact as a double.
    const std::size_t m = sortOrder_.size();
    // Laid out by track position, not by row: with two sort keys, track 3 has its values at 6 and
    // 7. Only the visible tracks' places are filled.
    std::vector<double> values(keys_.size() * m);
    for (std::size_t i : rows_)
        for (std::size_t k = 0; k < m; ++k)
            values[i * m + k] = sortOrder_[k].ascending ? sortValue(keys_[i], sortOrder_[k].column)
                                                        : -sortValue(keys_[i], sortOrder_[k].column);
    // Keys are compared in turn until one differs. Full ties keep their earlier order, and with no
    // sort keys at all the rows stay as they were.
    std::stable_sort(rows_.begin(), rows_.end(), [&values, m](std::size_t a, std::size_t b) {
        for (std::size_t k = 0; k < m; ++k) {
            const double x = values[a * m + k], y = values[b * m + k];
            if (x < y)
                return true;
            if (y < x)
                return false;
        }
        return false;
    });
    // Grouping takes the rows as sorted, so it has to follow the sort. In the flat list groups_
    // stays empty.
    groups_.clear();
    if (grouped_) {
        const auto& tracks = library_.tracks();
        groups_ = TrackFolderGrouping::groupIndices(rows_,
                                                    [&](std::size_t i) -> const Track& { return tracks[i]; });
    }
}

// Starts again from the library's visible rows, so ties fall back to the library's order.
void TrackTableModel::refresh() {
    beginResetModel();
    if (keys_.size() != library_.tracks().size()) {
        // The reset is closed before rebuildKeys(), which calls refresh() again and opens its own.
        // By then the sizes match, so this happens once.
        endResetModel();
        rebuildKeys();
        return;
    }
    rows_ = library_.visibleIndices();
    sortRows();
    endResetModel();
}

// Choosing the leading column again flips its direction. Another column moves to the front,
// ascending, and the earlier ones remain to settle ties: from BPM, choosing key gives key then
// BPM.
void TrackTableModel::sortByColumn(Column column) {
    std::vector<SortKey> order = sortOrder_;
    if (!order.empty() && order.front().column == column) {
        order.front().ascending = !order.front().ascending;
    } else {
        // Removes the column's older entry first, so that it does not appear twice.
        std::erase_if(order, [&](const SortKey& k) { return k.column == column; });
        order.insert(order.begin(), SortKey{column, true});
    }
    setSortOrder(std::move(order));
}

// Sorts the rows as they stand instead of fetching them again, so tracks that tie under the new
// order keep their present sequence.
void TrackTableModel::setSortOrder(std::vector<SortKey> order) {
    beginResetModel();
    sortOrder_ = std::move(order);
    sortRows();
    endResetModel();
}

// The same visible tracks are kept; sortRows() fills or clears groups_ according to the new flag,
// which therefore has to be set before it.
void TrackTableModel::setGrouped(bool grouped) {
    if (grouped == grouped_)
        return;
    beginResetModel();
    grouped_ = grouped;
    sortRows();
    endResetModel();
}

// The internal id tells the levels apart: 0 for a top-level row, otherwise the folder's row plus
// one. A track under folder row 2 carries 3. The plus one keeps the first folder's tracks from
// looking top-level.
QModelIndex TrackTableModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= kColumnCount)
        return {};
    if (!parent.isValid())
        return createIndex(row, column, quintptr(0));
    // Tracks have no children, and in the flat list nothing has.
    if (!grouped_ || parent.internalId() != 0)
        return {};
    return createIndex(row, column, quintptr(parent.row() + 1));
}

// Undoes the id made by index(): id 3 leads back to folder row 2. The parent is given in column 0,
// where rowCount() reports the children.
QModelIndex TrackTableModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0)
        return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int TrackTableModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid())
        return static_cast<int>(grouped_ ? groups_.size() : rows_.size());
    // Children hang on column 0 of a folder's header, as Qt's tree models expect; other columns
    // and track rows report none.
    if (grouped_ && parent.internalId() == 0 && parent.column() == 0 &&
        parent.row() < static_cast<int>(groups_.size()))
        return static_cast<int>(groups_[static_cast<std::size_t>(parent.row())].indices.size());
    return 0;
}

int TrackTableModel::columnCount(const QModelIndex&) const {
    return kColumnCount;
}

// Turns a view index into a position in the library's list. Headers, rows beyond the present lists
// and tracks that are gone give nothing, so callers must check the result before using it.
std::optional<std::size_t> TrackTableModel::trackIndex(const QModelIndex& index) const {
    auto checked = [this](std::size_t i) -> std::optional<std::size_t> {
        // The list may have shrunk since the rows were built; such rows show nothing.
        return i < library_.tracks().size() ? std::optional<std::size_t>(i) : std::nullopt;
    };
    if (!index.isValid())
        return std::nullopt;
    if (!grouped_) {
        // A nonzero id belongs to a row under a folder and has no meaning in the flat list.
        if (index.internalId() != 0 || index.row() >= static_cast<int>(rows_.size()))
            return std::nullopt;
        return checked(rows_[static_cast<std::size_t>(index.row())]);
    }
    if (index.internalId() == 0)
        return std::nullopt;
    const auto g = static_cast<std::size_t>(index.internalId() - 1);
    if (g >= groups_.size() || index.row() >= static_cast<int>(groups_[g].indices.size()))
        return std::nullopt;
    return checked(groups_[g].indices[static_cast<std::size_t>(index.row())]);
}

// The reverse of trackIndex(), by a linear search through the shown rows. A track that the filter
// hides gives an invalid index.
QModelIndex TrackTableModel::indexOfTrack(std::size_t trackIndex) const {
    if (!grouped_) {
        auto it = std::find(rows_.begin(), rows_.end(), trackIndex);
        return it == rows_.end() ? QModelIndex() : index(static_cast<int>(it - rows_.begin()), 0);
    }
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        auto it = std::find(groups_[g].indices.begin(), groups_[g].indices.end(), trackIndex);
        if (it != groups_[g].indices.end())
            return index(static_cast<int>(it - groups_[g].indices.begin()), 0, index(static_cast<int>(g), 0));
    }
    return {};
}

QVariant TrackTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    // Id 0 marks a header only while grouped; in the flat list the tracks themselves carry it.
    if (grouped_ && index.internalId() == 0) {
        if (role == IsGroupRole)
            return true;
        if (role == GroupIndexRole)
            return index.row();
        if (role == Qt::DisplayRole && index.column() == 0)
            return QString::fromStdString(
                KestruneSupport::displayText(groups_[static_cast<std::size_t>(index.row())].folderName));
        return {};
    }
    const auto ti = trackIndex(index);
    if (!ti)
        return {};
    if (role == IsGroupRole)
        return false;
    if (role == TrackIndexRole)
        return static_cast<qulonglong>(*ti);
    // Asks this method again for the cell's display text, which becomes the tooltip of the plain
    // columns.
    if (role == Qt::ToolTipRole)
        return toolTip(library_.tracks()[*ti], static_cast<Column>(index.column()),
                       data(index, Qt::DisplayRole));
    // Only the last part of the path, for the second line of the delegate's name cell.
    if (role == FileNameRole)
        return QString::fromStdString(KestruneSupport::displayPathText(
            std::filesystem::path(library_.tracks()[*ti].fingerprint.absolutePath).filename()));
    if (role != Qt::DisplayRole)
        return {};
    const Track& t = library_.tracks()[*ti];
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    switch (static_cast<Column>(index.column())) {
    case name: // a row is one line: a line feed in a file's name or a title must not cut it
        return q(KestruneSupport::displayText(t.displayName()));
    case format: {
        const QString c = TrackSortKeys::codecDisplay(t);
        return c.isEmpty() ? q(Formatters::kMissing) : c;
    }
    case bitrate:
        return q(Formatters::bitrate(t.declaredBitrateKbps));
    case sample:
        return q(Formatters::sampleRate(t.sampleRate));
    case bitDepth:
        return q(Formatters::bitDepth(t.bitDepth));
    case duration:
        return q(Formatters::duration(t.duration));
    case loudness:
        return q(Formatters::loudness(t.loudnessLUFS));
    // BPM, key, genre, cut-off and grade give no display text: the delegate paints them from the
    // track itself.
    default:
        return {};
    }
}

// Tooltips render rich text: every line goes in escaped. The grade, cut-off and warning cells say why
// they show what they show, so that a stored reason is never hidden from the user.
QVariant TrackTableModel::toolTip(const Track& t, Column column, const QVariant& display) const {
    // Lines are collected first and joined at the end, so an empty one leaves no gap and the line
    // breaks are the only markup.
    QStringList lines;
    auto add = [&lines](const QString& line) {
        if (!line.isEmpty())
            lines << line.toHtmlEscaped();
    };
    const QString transcoded = tr("Spectral analysis suggests this file is transcoded.");
    auto addReasons = [&] {
        for (const auto& note : t.qualityNotes)
            add(QString::fromStdString(note));
        // The failure reason stands in only when there are no quality notes.
        if (t.qualityNotes.empty() && t.failureReason)
            add(QString::fromStdString(*t.failureReason));
    };
    switch (column) {
    case name:
        add(display.toString());
        // A track without a verdict gets just its name.
        if (auto it = library_.compatibilityByTrackID().find(t.id);
            it != library_.compatibilityByTrackID().end())
            add(it->second.ok ? tr("Playable on selected DJ hardware.")
                              : tr("Not playable on selected device \u2014 see Inspector for reason, click "
                                   "'Send to Converter \u2192' to fix."));
        break;
    case grade:
        if (t.grade)
            add(QString::fromStdString(displayName(*t.grade)));
        addReasons();
        if (t.transcodeSuspected)
            add(transcoded);
        break;
    case cutoff:
        if (t.spectralCutoffHz)
            add(QString::fromStdString(
                fmt::format("{:.1f} kHz", static_cast<double>(*t.spectralCutoffHz) / 1000.0)));
        // A cut-off without suspicion shows its number alone; the reasons appear here just to back
        // up the transcoding warning.
        if (t.transcodeSuspected) {
            add(transcoded);
            addReasons();
        }
        break;
    case bpm:
        if (t.bpm)
            add(QString::fromStdString(fmt::format("{:.1f}", *t.bpm)));
        // An unset stability matches neither branch, so a track without tempo or stability ends up
        // with no lines.
        if (t.tempoStability == TempoStability::beatless)
            add(QString::fromStdString(displayName(TempoStability::beatless)));
        else if (t.tempoStability && *t.tempoStability != TempoStability::stable)
            add(tr("Tempo %1").arg(QString::fromStdString(displayName(*t.tempoStability)).toLower()));
        break;
    default:
        if (display.isValid())
            add(display.toString());
    }
    // An invalid value instead of an empty string: there is no tooltip to show, as for key and
    // genre cells.
    if (lines.isEmpty())
        return {};
    return lines.join(QStringLiteral("<br>"));
}

QVariant TrackTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The range check comes before the cast, so title() is asked for real columns only.
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumnCount)
        return title(static_cast<Column>(section));
    return {};
}
