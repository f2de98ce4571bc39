#include "KestruneCore/Services/Library/SourceTrackReader.h"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/PathOrder.h"
#include "KestruneCore/Services/Library/TrackRepository.h"
#include "KestruneSupport/FileOps.h"

namespace KestruneCore {

namespace {

using T = TrackRecord::Column;
using M = MetadataRecord::Column;
using L = TrackListingRecord::Column;
using Selection = SourceTrackReader::Selection;
using BeatGrid = SourceTrackReader::BeatGrid;

// Superseded rows deleted per statement, well below SQLite's limit on arguments.
constexpr std::size_t kSupersededIDsPerStatement = 200;
// Rows looked up by id or rowid per statement.
constexpr std::size_t kRowsLookedUpPerStatement = 500;

// Whether every row the folder lists is one it saved: the folder that saved a row lists it for as
// long as the row is that folder's (a folder that stops listing hands its rows over first), so a
// folder with as many listings as rows it saved lists exactly those. Both counts come from indexes
// alone, which spares reading and matching every listing in the usual library of folders that do not
// overlap.
bool listsOnlyItsOwn(DatabaseConnection& db, const std::string& source) {
    static const std::string sql = fmt::format(
        "SELECT (SELECT count(*) FROM {} WHERE {} = ?1) <> (SELECT count(*) FROM {} WHERE {} = ?1)",
        TrackRecord::databaseTableName, T::sourceID, TrackListingRecord::databaseTableName, L::sourceID);
    const auto listsOthers = db.fetchValue(sql, {source});
    return listsOthers && std::holds_alternative<std::int64_t>(*listsOthers) &&
           std::get<std::int64_t>(*listsOthers) == 0;
}

// The identity rows of one read as they are met, each with its rowid, which is the order the rows
// were first written. Every row carries the read's folder as its folder.
class IdentityRows {
public:
    IdentityRows(DatabaseConnection& db, std::string source) : db_(db), source_(std::move(source)) {}

    // The rows the folder saved, through the track table's index on the saving folder, in the order
    // they were written.
    void readSaved() {
        // The rows the folder saved hold its id already: selecting the bound id instead would copy it
        // into every row.
        static const std::string sql =
            fmt::format("SELECT t.{0}, t.{1}, t.{2}, t.{3}, t.{4}, t.rowid AS row_order FROM {5} t\n"
                        "WHERE t.{1} = ? AND {6}\nORDER BY t.rowid",
                        T::id, T::sourceID, T::absPath, T::fileSize, T::mtime, TrackRecord::databaseTableName,
                        TrackRepository::listedCondition());
        db_.forEach(sql, {source_}, [&](const Statement& s) { add(s); });
        saved_ = rows_.size();
    }

    // Keeps the saved rows the folder still lists and looks up the few rows saved by other folders
    // that it lists too, by id.
    void matchListings() {
        static const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", L::trackID,
                                                   TrackListingRecord::databaseTableName, L::sourceID);
        // The index hands the ids over in order already, unless a row was stored in lower case.
        std::vector<KestruneSupport::UUID> listedIDs;
        listedIDs.reserve(rows_.size());
        db_.forEach(sql, {source_}, [&](const Statement& s) {
            if (auto id = parseIdentifier(s.strictTextView(0)))
                listedIDs.push_back(*id);
        });
        if (!std::is_sorted(listedIDs.begin(), listedIDs.end()))
            std::sort(listedIDs.begin(), listedIDs.end());
        std::vector<bool> read(listedIDs.size(), false);
        std::size_t kept = 0;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            const auto it = std::lower_bound(listedIDs.begin(), listedIDs.end(), rows_[r].id);
            if (it == listedIDs.end() || *it != rows_[r].id)
                continue;
            read[static_cast<std::size_t>(it - listedIDs.begin())] = true;
            if (kept != r) {
                rows_[kept] = std::move(rows_[r]);
                rowOrder_[kept] = rowOrder_[r];
            }
            ++kept;
        }
        rows_.resize(kept);
        rowOrder_.resize(kept);
        saved_ = kept;
        std::vector<KestruneSupport::UUID> shared;
        for (std::size_t i = 0; i < listedIDs.size(); ++i)
            if (!read[i])
                shared.push_back(listedIDs[i]);
        lookUp(T::id, identifierArguments(shared));
    }

    // Looks up the rows of files inside `folder` (no trailing slash) not read yet, whichever folder
    // lists them.
    void readInside(const std::string& folder) {
        // The bounds select paths that begin with the folder and a slash: '0' follows '/'. The path
        // index alone says which rows those are.
        static const std::string sql = fmt::format("SELECT t.rowid FROM {} t WHERE t.{} >= ? AND t.{} < ?",
                                                   TrackRecord::databaseTableName, T::absPath, T::absPath);
        std::vector<std::int64_t> known = rowOrder_;
        std::sort(known.begin(), known.end());
        StatementArguments inside;
        db_.forEach(sql, {folder + "/", folder + "0"}, [&](const Statement& s) {
            if (const std::int64_t row = s.int64(0); !std::binary_search(known.begin(), known.end(), row))
                inside.emplace_back(row);
        });
        lookUp("rowid", inside);
    }

    // The rows in the order they were first written.
    std::vector<JoinedTrackReader::Identity> inWrittenOrder() && {
        if (rows_.size() == saved_)
            return std::move(rows_);
        std::vector<std::size_t> order(rows_.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return rowOrder_[a] < rowOrder_[b]; });
        std::vector<JoinedTrackReader::Identity> ordered;
        ordered.reserve(rows_.size());
        for (std::size_t i : order)
            ordered.push_back(std::move(rows_[i]));
        return ordered;
    }

private:
    void add(const Statement& s) {
        if (!reader_) {
            reader_.emplace(s.layout());
            orderColumn_ = s.layout().index("row_order").value_or(-1);
        }
        if (auto identity = reader_->readIdentity(s)) {
            rows_.push_back(std::move(*identity));
            rowOrder_.push_back(s.int64(orderColumn_));
        }
    }

    // Rows by their id or rowid, a statement per chunk of values.
    void lookUp(const char* column, const StatementArguments& values) {
        static const std::string select =
            fmt::format("SELECT t.{}, ? AS {}, t.{}, t.{}, t.{}, t.rowid AS row_order FROM {} t", T::id,
                        T::sourceID, T::absPath, T::fileSize, T::mtime, TrackRecord::databaseTableName);
        for (std::size_t begin = 0; begin < values.size(); begin += kRowsLookedUpPerStatement) {
            const std::size_t count = std::min(kRowsLookedUpPerStatement, values.size() - begin);
            StatementArguments args{source_};
            args.insert(args.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
                        values.begin() + static_cast<std::ptrdiff_t>(begin + count));
            db_.forEach(fmt::format("{}\nWHERE t.{} IN ({}) AND {}", select, column,
                                    RecordSQL::placeholders(count), TrackRepository::listedCondition()),
                        args, [&](const Statement& s) { add(s); });
        }
    }

    DatabaseConnection& db_;
    const std::string source_;
    std::vector<JoinedTrackReader::Identity> rows_;
    std::vector<std::int64_t> rowOrder_; // each row's rowid
    std::optional<JoinedTrackReader> reader_;
    int orderColumn_ = -1;
    // How many rows came from the folder's own, which come in written order.
    std::size_t saved_ = 0;
};

// The identities of the rows `selection` takes, each with the selection's folder as its folder
// (whichever folder first saved the row), in the order the rows were first written: of rows of one
// path the first written is met first, and the metadata pass finds the rows in that order.
//
// Nearly every row a folder lists is one it saved first, so those come through the track table's
// index on the saving folder, which yields them in the order they were written, as a folder of its
// own is read. The folder's listings, read from their index alone, say which of those rows the
// folder still lists and which rows saved by other folders it lists too; only those few are looked
// up by id. Joining the listings to the track table would look every row up in the order of the
// ids, which is no order of the table, and sort them all again: a read several times as slow. The
// same holds for a scan's rows inside the folder: the path index names them, and only the rows not
// read yet (those of other folders) are looked up.
std::vector<JoinedTrackReader::Identity> readIdentities(DatabaseConnection& db, const Selection& selection) {
    const std::string source = selection.sourceID.uuidString();
    IdentityRows rows(db, source);
    rows.readSaved();
    if (!listsOnlyItsOwn(db, source))
        rows.matchListings();
    std::string folder = selection.folderPath.value_or("");
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (selection.folderPath && !folder.empty())
        rows.readInside(folder);
    return std::move(rows).inWrittenOrder();
}

// The metadata columns a source's read takes: never the spectrum, and the beat grid when asked.
const std::string& metadataSelect(BeatGrid beatGrid) {
    const auto select = [](bool withBeatGrid) {
        std::string columns;
        for (const char* column : JoinedTrackReader::metadataColumnsRead())
            if ((withBeatGrid || std::string_view(column) != M::beatsJSON) &&
                std::string_view(column) != M::spectrumPoints)
                columns += fmt::format("{}{}", columns.empty() ? "" : ", ", column);
        return fmt::format("SELECT {} FROM {}", columns, MetadataRecord::databaseTableName);
    };
    static const std::string all = select(true);
    static const std::string withoutGrid = select(false);
    return beatGrid == BeatGrid::read ? all : withoutGrid;
}

// A row that another row of the same path replaces.
struct Superseded {
    KestruneSupport::UUID id;
    KestruneSupport::UUID by;
};

// Positions into `rows` of one row per path, in path order: the latest modification time wins, the
// first met on a tie. The others are added to `superseded`. Equal paths are neighbours in path order.
// Paths are bytes on Linux, so two spellings of one name are two files and compare unequal.
std::vector<std::size_t> onePerPath(const std::vector<JoinedTrackReader::Identity>& rows,
                                    std::vector<Superseded>& superseded) {
    const std::vector<std::size_t> order =
        orderByPath(rows, [](const JoinedTrackReader::Identity& r) -> const std::string& {
            return r.fingerprint.absolutePath;
        });
    std::vector<std::size_t> kept;
    kept.reserve(rows.size());
    for (std::size_t k = 0; k < order.size();) {
        std::size_t best = order[k];
        std::size_t next = k + 1;
        for (; next < order.size() &&
               rows[order[next]].fingerprint.absolutePath == rows[best].fingerprint.absolutePath;
             ++next)
            if (rows[order[next]].fingerprint.mtime > rows[best].fingerprint.mtime)
                best = order[next];
        for (std::size_t j = k; j < next; ++j)
            if (order[j] != best)
                superseded.push_back({rows[order[j]].id, rows[best].id});
        kept.push_back(best);
        k = next;
    }
    return kept;
}

// A listed row's id and its track's place in the read's result.
struct Listed {
    KestruneSupport::UUID id;
    std::size_t at;
};

// The tracks of the kept rows whose files exist, in path order, each holding its row's identity;
// `listed` names them in the order their rows were read.
std::vector<Track> placeTracks(std::vector<JoinedTrackReader::Identity>& rows,
                               const std::vector<std::size_t>& kept, const std::vector<bool>& exists,
                               std::vector<Listed>& listed) {
    const auto count = static_cast<std::size_t>(std::count(exists.begin(), exists.end(), true));
    std::vector<Track> out(count);
    constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
    std::vector<std::size_t> outAt(rows.size(), kNotListed);
    for (std::size_t k = 0, at = 0; k < kept.size(); ++k) {
        if (!exists[k])
            continue;
        JoinedTrackReader::Identity& identity = rows[kept[k]];
        Track& t = out[at];
        t.id = identity.id;
        t.sourceID = identity.sourceID;
        t.fingerprint = std::move(identity.fingerprint);
        outAt[kept[k]] = at++;
    }
    listed.reserve(count);
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (outAt[r] != kNotListed)
            listed.push_back(Listed{rows[r].id, outAt[r]});
    return out;
}

// Finds the listed rows as the metadata table yields them. A track's metadata row is written right
// after its track row, so the metadata table holds the listed rows in the order the track rows were
// read: each row is looked for where the previous one was found, and only a row found elsewhere (of
// another folder, or rewritten since) costs a lookup, which picks the order up from there.
class ListedCursor {
public:
    explicit ListedCursor(const std::vector<Listed>& listed) : listed_(listed) {}

    const Listed* find(const KestruneSupport::UUID& id) {
        if (next_ < listed_.size() && listed_[next_].id == id)
            return &listed_[next_++];
        if (index_.empty()) {
            index_.reserve(listed_.size());
            for (std::size_t i = 0; i < listed_.size(); ++i)
                index_.emplace(listed_[i].id, i);
        }
        const auto it = index_.find(id);
        if (it == index_.end())
            return nullptr;
        next_ = it->second + 1;
        return &listed_[it->second];
    }

private:
    const std::vector<Listed>& listed_;
    std::unordered_map<KestruneSupport::UUID, std::size_t> index_; // into listed_; made at the first miss
    std::size_t next_ = 0;
};

// One pass over the metadata table, much cheaper than a lookup per row through the join.
void readListedMetadata(DatabaseConnection& db, const std::string& sql, std::vector<Track>& out,
                        const std::vector<Listed>& listed) {
    ListedCursor cursor(listed);
    std::optional<JoinedTrackReader> metadataReader;
    int trackIDColumn = -1;
    db.forEach(sql, {}, [&](const Statement& s) {
        if (!metadataReader) {
            metadataReader.emplace(s.layout());
            trackIDColumn = s.layout().index(M::trackID).value_or(-1);
        }
        if (auto id = parseIdentifier(s.strictTextView(trackIDColumn)))
            if (const Listed* found = cursor.find(*id))
                metadataReader->readMetadata(s, out[found->at]);
    });
}

// Deletes the superseded rows; the newer row of the same file is listed wherever the older one was.
void dropSuperseded(DatabasePool& pool, const std::vector<Superseded>& superseded) {
    static const std::string carrySQL =
        fmt::format("INSERT OR IGNORE INTO {0} ({1}, {2}) SELECT {1}, ? FROM {0} WHERE {2} = ?",
                    TrackListingRecord::databaseTableName, L::sourceID, L::trackID);
    std::vector<KestruneSupport::UUID> ids;
    ids.reserve(superseded.size());
    for (const Superseded& row : superseded)
        ids.push_back(row.id);
    pool.write([&](DatabaseConnection& db) {
        for (const Superseded& row : superseded)
            db.execute(carrySQL, {row.by.uuidString(), row.id.uuidString()});
        const std::span<const KestruneSupport::UUID> all(ids);
        for (std::size_t begin = 0; begin < all.size(); begin += kSupersededIDsPerStatement) {
            const auto chunk = all.subspan(begin, std::min(kSupersededIDsPerStatement, all.size() - begin));
            db.execute(fmt::format("DELETE FROM {} WHERE {} IN ({})", TrackRecord::databaseTableName, T::id,
                                   RecordSQL::placeholders(chunk.size())),
                       identifierArguments(chunk));
        }
    });
}

} // namespace

std::vector<Track> SourceTrackReader::read(DatabasePool& pool, const Selection& selection, BeatGrid beatGrid,
                                           MissingFiles missing) {
    const std::string& metadataSQL = metadataSelect(beatGrid);
    std::vector<Superseded> superseded;
    std::vector<Track> tracks = pool.read([&](DatabaseConnection& db) {
        std::vector<JoinedTrackReader::Identity> rows = readIdentities(db, selection);
        const std::vector<std::size_t> kept = onePerPath(rows, superseded);
        const std::vector<bool> exists =
            missing == MissingFiles::listed
                ? std::vector<bool>(kept.size(), true)
                : KestruneSupport::filesExist(kept.size(), [&](std::size_t k) -> const std::string& {
                      return rows[kept[k]].fingerprint.absolutePath;
                  });
        std::vector<Listed> listed;
        std::vector<Track> out = placeTracks(rows, kept, exists, listed);
        if (!out.empty())
            readListedMetadata(db, metadataSQL, out, listed);
        return out;
    });
    if (!superseded.empty())
        dropSuperseded(pool, superseded);
    return tracks;
}

} // namespace KestruneCore
