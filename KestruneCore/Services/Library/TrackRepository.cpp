#include "KestruneCore/Services/Library/TrackRepository.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/FingerprintRepository.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneCore/Services/Library/PersistenceError.h"
#include "KestruneSupport/FileOps.h"

namespace KestruneCore {

namespace {

using T = TrackRecord::Column;
using M = MetadataRecord::Column;
using N = NameKeyRecord::Column;
using L = TrackListingRecord::Column;

// Superseded rows deleted per statement, well below SQLite's limit on arguments.
constexpr std::size_t kDeletedIDsPerStatement = 200;
// Rows looked up by id per statement.
constexpr std::size_t kIDsPerStatement = 500;

// Adds the listing of a saved track by the folder it was saved for; a track already listed there
// is left as it is.
void listIn(DatabaseConnection& db, const std::string& trackID, const UUID& sourceID) {
    static const std::string sql =
        fmt::format("INSERT OR IGNORE INTO {} ({}, {}) VALUES (?, ?)", TrackListingRecord::databaseTableName,
                    L::sourceID, L::trackID);
    db.execute(sql, {sourceID.uuidString(), trackID});
}

// Every column of a track and of its metadata, the track's first, for JoinedTrackReader.
const std::string& joinedSelect() {
    static const std::string sql =
        fmt::format("SELECT t.*, m.*\nFROM {} t\nLEFT JOIN {} m ON m.{} = t.{}",
                    TrackRecord::databaseTableName, MetadataRecord::databaseTableName, M::trackID, T::id);
    return sql;
}

// Positions into `rows` in byte order of their paths, equal paths in row order. A folder's paths
// share a long beginning, and each comparison would reach the text through the row: the sixteen
// bytes after the shared beginning, kept beside each position with the text's address, settle most
// comparisons alone.
template <class Row, class Path>
std::vector<std::size_t> orderByPath(const std::vector<Row>& rows, Path path) {
    std::size_t shared = rows.empty() ? 0 : path(rows[0]).size();
    for (const Row& row : rows) {
        const std::string& p = path(row);
        const std::string& first = path(rows[0]);
        shared = std::min(shared, p.size());
        shared = static_cast<std::size_t>(
            std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(shared), p.begin())
                .first -
            first.begin());
    }
    struct Entry {
        // Big-endian, so that numbers order as bytes do; a short path pads with zeros.
        std::array<std::uint64_t, 2> head;
        std::string_view rest; // after the shared beginning
        std::size_t index;
    };
    std::vector<Entry> entries(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string_view rest = std::string_view(path(rows[i])).substr(shared);
        std::array<std::uint64_t, 2> head{};
        for (std::size_t k = 0; k < 16; ++k)
            head[k / 8] = (head[k / 8] << 8) |
                          (k < rest.size() ? static_cast<unsigned char>(rest[k]) : std::uint64_t{0});
        entries[i] = Entry{head, rest, i};
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.head != b.head)
            return a.head < b.head;
        return a.rest < b.rest;
    });
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = entries[i].index;
    return order;
}

// The rows come without ORDER BY and are put in path order here: sorting whole joined rows in
// SQLite costs a temporary B-tree of every column. Byte order equals SQLite's BINARY collation;
// the stable sort keeps the index order for equal paths. Tracks are decoded in place and sorted
// by index, so each is moved only once more, into its final place.
struct FetchedTracks {
    std::vector<Track> rows;
    std::vector<std::size_t> order; // indices into rows, by path
};

FetchedTracks fetchTracksByPath(DatabaseConnection& db, std::string_view sql,
                                const StatementArguments& args) {
    FetchedTracks fetched;
    std::optional<JoinedTrackReader> reader;
    db.forEach(sql, args, [&](const Statement& s) {
        if (!reader)
            reader.emplace(s.layout());
        fetched.rows.emplace_back();
        if (!reader->read(s, fetched.rows.back()))
            fetched.rows.pop_back();
    });
    fetched.order = orderByPath(
        fetched.rows, [](const Track& t) -> const std::string& { return t.fingerprint.absolutePath; });
    return fetched;
}

// A track's beat grid is most of its row (a number per beat): the listing leaves it out.
enum class BeatGrid { read, leftOut };
// Whether rows of files that are gone are left out, or listed and left to the caller to check.
enum class MissingFiles { leftOut, listed };

// Which rows a read takes: those the folder lists, and for a scan's cache also every row of a file
// inside the folder's path, whichever folder lists it (an unchanged file is analysed once).
struct Selection {
    UUID sourceID;
    std::optional<std::string> folderPath;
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
//
// The folder that saved a row lists it for as long as the row is that folder's (a folder that stops
// listing hands its rows over first), so a folder with as many listings as rows it saved lists
// exactly those: counting both, from their indexes alone, spares reading and matching every listing
// in the usual library of folders that do not overlap.
std::vector<JoinedTrackReader::Identity> readIdentities(DatabaseConnection& db, const Selection& selection) {
    static const std::string select =
        fmt::format("SELECT t.{}, ? AS {}, t.{}, t.{}, t.{}, t.rowid AS row_order FROM {} t", T::id,
                    T::sourceID, T::absPath, T::fileSize, T::mtime, TrackRecord::databaseTableName);
    // The rows the folder saved hold its id already: selecting the bound id instead would copy it
    // into every row.
    static const std::string savedSQL =
        fmt::format("SELECT t.{0}, t.{1}, t.{2}, t.{3}, t.{4}, t.rowid AS row_order FROM {5} t\n"
                    "WHERE t.{1} = ? AND {6}\nORDER BY t.rowid",
                    T::id, T::sourceID, T::absPath, T::fileSize, T::mtime, TrackRecord::databaseTableName,
                    TrackRepository::listedCondition());
    static const std::string listingSQL = fmt::format("SELECT {} FROM {} WHERE {} = ?", L::trackID,
                                                      TrackListingRecord::databaseTableName, L::sourceID);
    static const std::string listsOthersSQL = fmt::format(
        "SELECT (SELECT count(*) FROM {} WHERE {} = ?1) <> (SELECT count(*) FROM {} WHERE {} = ?1)",
        TrackRecord::databaseTableName, T::sourceID, TrackListingRecord::databaseTableName, L::sourceID);
    // The bounds select paths that begin with the folder and a slash: '0' follows '/'. The path
    // index alone says which rows those are.
    static const std::string insideSQL = fmt::format("SELECT t.rowid FROM {} t WHERE t.{} >= ? AND t.{} < ?",
                                                     TrackRecord::databaseTableName, T::absPath, T::absPath);
    const std::string source = selection.sourceID.uuidString();

    std::vector<JoinedTrackReader::Identity> rows;
    std::vector<std::int64_t> rowOrder;
    std::optional<JoinedTrackReader> reader;
    int orderColumn = -1;
    auto take = [&](const Statement& s) {
        if (!reader) {
            reader.emplace(s.layout());
            orderColumn = s.layout().index("row_order").value_or(-1);
        }
        if (auto identity = reader->readIdentity(s)) {
            rows.push_back(std::move(*identity));
            rowOrder.push_back(s.int64(orderColumn));
        }
    };
    // Rows by their id or rowid, a statement per chunk of values.
    auto lookUp = [&](const char* column, const StatementArguments& values) {
        for (std::size_t begin = 0; begin < values.size(); begin += kIDsPerStatement) {
            const std::size_t count = std::min(kIDsPerStatement, values.size() - begin);
            StatementArguments args{source};
            args.insert(args.end(), values.begin() + static_cast<std::ptrdiff_t>(begin),
                        values.begin() + static_cast<std::ptrdiff_t>(begin + count));
            db.forEach(fmt::format("{}\nWHERE t.{} IN ({}) AND {}", select, column,
                                   RecordSQL::placeholders(count), TrackRepository::listedCondition()),
                       args, take);
        }
    };
    db.forEach(savedSQL, {source}, take);
    std::size_t saved = rows.size();

    const auto listsOthers = db.fetchValue(listsOthersSQL, {source});
    if (!listsOthers || !std::holds_alternative<std::int64_t>(*listsOthers) ||
        std::get<std::int64_t>(*listsOthers) != 0) {
        // The index hands the ids over in order already, unless a row was stored in lower case.
        std::vector<UUID> listedIDs;
        listedIDs.reserve(rows.size());
        db.forEach(listingSQL, {source}, [&](const Statement& s) {
            if (auto id = parseIdentifier(s.strictTextView(0)))
                listedIDs.push_back(*id);
        });
        if (!std::is_sorted(listedIDs.begin(), listedIDs.end()))
            std::sort(listedIDs.begin(), listedIDs.end());
        std::vector<bool> read(listedIDs.size(), false);
        std::size_t kept = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto it = std::lower_bound(listedIDs.begin(), listedIDs.end(), rows[r].id);
            if (it == listedIDs.end() || *it != rows[r].id)
                continue;
            read[static_cast<std::size_t>(it - listedIDs.begin())] = true;
            if (kept != r) {
                rows[kept] = std::move(rows[r]);
                rowOrder[kept] = rowOrder[r];
            }
            ++kept;
        }
        rows.resize(kept);
        rowOrder.resize(kept);
        saved = kept;
        std::vector<UUID> shared;
        for (std::size_t i = 0; i < listedIDs.size(); ++i)
            if (!read[i])
                shared.push_back(listedIDs[i]);
        lookUp(T::id, identifierArguments(shared));
    }

    std::string folder = selection.folderPath.value_or("");
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (selection.folderPath && !folder.empty()) {
        std::vector<std::int64_t> known = rowOrder;
        std::sort(known.begin(), known.end());
        StatementArguments inside;
        db.forEach(insideSQL, {folder + "/", folder + "0"}, [&](const Statement& s) {
            if (const std::int64_t row = s.int64(0); !std::binary_search(known.begin(), known.end(), row))
                inside.emplace_back(row);
        });
        lookUp("rowid", inside);
    }

    if (rows.size() == saved)
        return rows;
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return rowOrder[a] < rowOrder[b]; });
    std::vector<JoinedTrackReader::Identity> ordered;
    ordered.reserve(rows.size());
    for (std::size_t i : order)
        ordered.push_back(std::move(rows[i]));
    return ordered;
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
    UUID id;
    UUID by;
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
    UUID id;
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

    const Listed* find(const UUID& id) {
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
    std::unordered_map<UUID, std::size_t> index_; // into listed_; made at the first miss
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
    std::vector<UUID> ids;
    ids.reserve(superseded.size());
    for (const Superseded& row : superseded)
        ids.push_back(row.id);
    pool.write([&](DatabaseConnection& db) {
        for (const Superseded& row : superseded)
            db.execute(carrySQL, {row.by.uuidString(), row.id.uuidString()});
        const std::span<const UUID> all(ids);
        for (std::size_t begin = 0; begin < all.size(); begin += kDeletedIDsPerStatement) {
            const auto chunk = all.subspan(begin, std::min(kDeletedIDsPerStatement, all.size() - begin));
            db.execute(fmt::format("DELETE FROM {} WHERE {} IN ({})", TrackRecord::databaseTableName, T::id,
                                   RecordSQL::placeholders(chunk.size())),
                       identifierArguments(chunk));
        }
    });
}

// The tracks of one source, one per path, whose files exist (unless `missing` lists them), in path order.
// Superseded rows are deleted on the way. Which rows those are needs only the track table (id, path, size,
// modification time), so it is read first; the metadata, the bulk of a row, is read only for the rows
// returned, by one pass over its table, in the same snapshot. Each track is built once, in its final
// place.
std::vector<Track> readSource(DatabasePool& pool, const Selection& selection, BeatGrid beatGrid,
                              MissingFiles missing) {
    const std::string& metadataSQL = metadataSelect(beatGrid);
    std::vector<Superseded> superseded;
    std::vector<Track> tracks = pool.read([&](DatabaseConnection& db) {
        std::vector<JoinedTrackReader::Identity> rows = readIdentities(db, selection);
        const std::vector<std::size_t> kept = onePerPath(rows, superseded);
        const std::vector<bool> exists =
            missing == MissingFiles::listed
                ? std::vector<bool>(kept.size(), true)
                : filesExist(kept.size(), [&](std::size_t k) -> const std::string& {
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

} // namespace

const std::string& TrackRepository::listedCondition() {
    static const std::string condition =
        fmt::format("(t.{0} IS NULL OR t.{0} NOT IN ('{1}','{2}'))", T::status,
                    TrackRecord::Status::movedReview, TrackRecord::Status::trashed);
    return condition;
}

void TrackRepository::upsert(const std::vector<Track>& tracks) {
    if (tracks.empty())
        return;
    static const std::string storedIDSQL =
        fmt::format("SELECT {}, {} FROM {}\nWHERE {} = ? AND {} = ? AND {} = ?", T::id, T::sourceID,
                    TrackRecord::databaseTableName, T::absPath, T::fileSize, T::mtime);
    static const std::string storedGridSQL =
        fmt::format("SELECT {}, {} FROM {} WHERE {} = ?", M::beatsJSON, M::bpm,
                    MetadataRecord::databaseTableName, M::trackID);
    static const std::string keepGridSQL = fmt::format(
        "UPDATE {} SET {} = ? WHERE {} = ?", MetadataRecord::databaseTableName, M::beatsJSON, M::trackID);
    static const std::string storedSpectrumSQL =
        fmt::format("SELECT {}, {} FROM {} WHERE {} = ?", M::spectrumPoints, M::spectralPeakDB,
                    MetadataRecord::databaseTableName, M::trackID);
    static const std::string keepSpectrumSQL =
        fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", MetadataRecord::databaseTableName, M::spectrumPoints,
                    M::trackID);
    static const std::string forgetKeySQL =
        fmt::format("DELETE FROM {} WHERE {} = ?", NameKeyRecord::databaseTableName, N::trackID);
    dbPool_.write([&](DatabaseConnection& db) {
        const Date now = Date::now();
        for (const Track& track : tracks) {
            // The same file saved for another folder is the same row: it keeps its id and the folder
            // that first saved it, and is listed by this folder too.
            std::string rowID = track.id.uuidString();
            std::optional<UUID> owner;
            if (auto existing =
                    db.fetchOne(storedIDSQL, {track.fingerprint.absolutePath, track.fingerprint.size,
                                              libraryDateText(track.fingerprint.mtime)}))
                if (auto id = existing->text(T::id)) {
                    rowID = std::move(*id);
                    if (auto source = existing->text(T::sourceID))
                        owner = parseIdentifier(*source);
                }
            // A track from the listing carries no beat grid; saving it (new tags, say) keeps the
            // stored grid as long as the tempo it was found with is unchanged.
            std::optional<std::string> keptGrid;
            if (track.beats.empty() && track.bpm)
                if (auto stored = db.fetchOne(storedGridSQL, {rowID}))
                    if (auto bpm = stored->real(M::bpm); bpm && *bpm == *track.bpm)
                        keptGrid = stored->text(M::beatsJSON);
            // The same for the display spectrum, as long as the spectral peak it was measured with is.
            std::optional<std::vector<std::uint8_t>> keptSpectrum;
            if (track.spectrumPoints.empty() && track.spectralPeakDB)
                if (auto stored = db.fetchOne(storedSpectrumSQL, {rowID}))
                    if (auto peak = stored->real(M::spectralPeakDB); peak && *peak == *track.spectralPeakDB)
                        keptSpectrum = stored->blob(M::spectrumPoints);
            TrackRecord record(rowID, track, now,
                               track.failureReason ? TrackRecord::Status::failed
                                                   : TrackRecord::Status::present);
            if (owner)
                record.source_id = owner->uuidString();
            saveRecord(db, record);
            listIn(db, rowID, track.sourceID);
            saveRecord(db, MetadataRecord(rowID, track, now));
            if (keptGrid)
                db.execute(keepGridSQL, {*keptGrid, rowID});
            if (keptSpectrum)
                db.execute(keepSpectrumSQL, {*keptSpectrum, rowID});
            if (track.audioFingerprint && !track.audioFingerprint->isEmpty())
                FingerprintRepository::save(db, rowID, *track.audioFingerprint, now);
            // The stored key is what the duplicate finder groups names by: tags that no longer make
            // one leave none behind.
            if (auto key = NameKeyNormalizer::key(track.tags.artist, track.tags.title))
                saveRecord(db, NameKeyRecord(rowID, std::move(*key)));
            else
                db.execute(forgetKeySQL, {rowID});
        }
    });
}

std::vector<Track> TrackRepository::tracks(const UUID& forSourceID) {
    return readSource(dbPool_, {forSourceID, std::nullopt}, BeatGrid::leftOut, MissingFiles::leftOut);
}

std::vector<Track> TrackRepository::storedTracks(const UUID& forSourceID) {
    return readSource(dbPool_, {forSourceID, std::nullopt}, BeatGrid::leftOut, MissingFiles::listed);
}

std::vector<double> TrackRepository::beatGrid(const UUID& trackID) {
    static const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", M::beatsJSON,
                                               MetadataRecord::databaseTableName, M::trackID);
    return dbPool_.read([&](DatabaseConnection& db) {
        const auto value = db.fetchValue(sql, {trackID.uuidString()});
        if (!value || !std::holds_alternative<std::string>(*value))
            return std::vector<double>{};
        return beatsFromJSONText(std::get<std::string>(*value));
    });
}

std::vector<SpectrumPoint> TrackRepository::spectrum(const UUID& trackID) {
    static const std::string sql = fmt::format("SELECT {} FROM {} WHERE {} = ?", M::spectrumPoints,
                                               MetadataRecord::databaseTableName, M::trackID);
    return dbPool_.read([&](DatabaseConnection& db) {
        const auto value = db.fetchValue(sql, {trackID.uuidString()});
        if (!value || !std::holds_alternative<std::vector<std::uint8_t>>(*value))
            return std::vector<SpectrumPoint>{};
        return spectrumFromBlob(std::get<std::vector<std::uint8_t>>(*value));
    });
}

std::vector<Track> TrackRepository::tracks(const std::vector<UUID>& forSourceIDs) {
    if (forSourceIDs.empty())
        return {};
    const std::string sql =
        fmt::format("{}\nWHERE {}\nAND {}", joinedSelect(), listedBy(forSourceIDs.size()), listedCondition());
    FetchedTracks fetched = dbPool_.read([&](DatabaseConnection& db) {
        return fetchTracksByPath(db, sql, identifierArguments(forSourceIDs));
    });
    std::vector<Track> result;
    result.reserve(fetched.order.size());
    for (std::size_t i : fetched.order)
        result.push_back(std::move(fetched.rows[i]));
    return result;
}

std::size_t TrackRepository::countListed(const std::vector<UUID>& forSourceIDs) {
    if (forSourceIDs.empty())
        return 0;
    const std::string sql =
        fmt::format("SELECT count(*) FROM {} t\nWHERE {}\nAND {}", TrackRecord::databaseTableName,
                    listedBy(forSourceIDs.size()), listedCondition());
    return dbPool_.read([&](DatabaseConnection& db) {
        const auto value = db.fetchValue(sql, identifierArguments(forSourceIDs));
        return value && std::holds_alternative<std::int64_t>(*value)
                   ? static_cast<std::size_t>(std::get<std::int64_t>(*value))
                   : std::size_t{0};
    });
}

// Looking each track and its metadata up through the join read the tables' pages in the order of the
// ids, which is no order of the tables: at 4,000 ids most of the pages were read several times over.
// The ids name their rows first, from the two id indexes alone, in the ids' order (one stretch of
// each index per chunk); the rows are then read in their tables' order, each page once. The beat
// grid is not read.
std::vector<Track> TrackRepository::tracksWithIDs(const std::vector<UUID>& ids) {
    static const std::string rowsSQL = fmt::format(
        "SELECT t.rowid, m.rowid FROM {} t LEFT JOIN {} m ON m.{} = t.{}\nWHERE t.{} IN ",
        TrackRecord::databaseTableName, MetadataRecord::databaseTableName, M::trackID, T::id, T::id);
    static const std::string tracksSQL =
        fmt::format("SELECT t.{}, t.{}, t.{}, t.{}, t.{} FROM {} t\nWHERE t.rowid IN ", T::id, T::sourceID,
                    T::absPath, T::fileSize, T::mtime, TrackRecord::databaseTableName);
    static const std::string metadataSQL = [] {
        std::string columns;
        for (const char* column : JoinedTrackReader::metadataColumnsRead())
            if (std::string_view(column) != M::beatsJSON && std::string_view(column) != M::spectrumPoints)
                columns += fmt::format("{}{}", columns.empty() ? "" : ", ", column);
        return fmt::format("SELECT {} FROM {}\nWHERE rowid IN ", columns, MetadataRecord::databaseTableName);
    }();
    std::vector<UUID> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // A statement per chunk of values, in the chunks' order.
    const auto inChunks = [](DatabaseConnection& db, const std::string& sql, const StatementArguments& values,
                             const std::function<void(const Statement&)>& each) {
        for (std::size_t begin = 0; begin < values.size(); begin += kIDsPerStatement) {
            const std::size_t count = std::min(kIDsPerStatement, values.size() - begin);
            db.forEach(fmt::format("{}({})", sql, RecordSQL::placeholders(count)),
                       StatementArguments(values.begin() + static_cast<std::ptrdiff_t>(begin),
                                          values.begin() + static_cast<std::ptrdiff_t>(begin + count)),
                       each);
        }
    };
    std::vector<Track> rows = dbPool_.read([&](DatabaseConnection& db) {
        std::vector<std::int64_t> trackRows;
        std::vector<std::int64_t> metadataRows;
        trackRows.reserve(sorted.size());
        metadataRows.reserve(sorted.size());
        inChunks(db, rowsSQL, identifierArguments(sorted), [&](const Statement& s) {
            trackRows.push_back(s.int64(0));
            if (auto metadataRow = s.strictInteger(1))
                metadataRows.push_back(*metadataRow);
        });
        std::sort(trackRows.begin(), trackRows.end());
        std::sort(metadataRows.begin(), metadataRows.end());

        std::vector<Track> tracks;
        tracks.reserve(trackRows.size());
        std::optional<JoinedTrackReader> reader;
        inChunks(db, tracksSQL, StatementArguments(trackRows.begin(), trackRows.end()),
                 [&](const Statement& s) {
                     if (!reader)
                         reader.emplace(s.layout());
                     if (auto identity = reader->readIdentity(s)) {
                         Track& t = tracks.emplace_back();
                         t.id = identity->id;
                         t.sourceID = identity->sourceID;
                         t.fingerprint = std::move(identity->fingerprint);
                     }
                 });
        std::unordered_map<UUID, std::size_t> at;
        at.reserve(tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i)
            at.emplace(tracks[i].id, i);
        std::optional<JoinedTrackReader> metadataReader;
        int trackIDColumn = -1;
        inChunks(db, metadataSQL, StatementArguments(metadataRows.begin(), metadataRows.end()),
                 [&](const Statement& s) {
                     if (!metadataReader) {
                         metadataReader.emplace(s.layout());
                         trackIDColumn = s.layout().index(M::trackID).value_or(-1);
                     }
                     if (auto id = parseIdentifier(s.strictTextView(trackIDColumn)))
                         if (auto found = at.find(*id); found != at.end())
                             metadataReader->readMetadata(s, tracks[found->second]);
                 });
        return tracks;
    });
    const std::vector<std::size_t> order =
        orderByPath(rows, [](const Track& t) -> const std::string& { return t.fingerprint.absolutePath; });
    std::vector<Track> result;
    result.reserve(order.size());
    for (std::size_t i : order)
        result.push_back(std::move(rows[i]));
    return result;
}

// The same read as tracks(forSourceID) and the rows of files inside the folder, moved into the map.
std::unordered_map<FileFingerprint, Track>
TrackRepository::cacheMap(const UUID& forSourceID, const std::optional<std::string>& folderPath,
                          std::unordered_map<std::string, UUID>* storedIDsByPath) {
    std::vector<Track> tracks =
        readSource(dbPool_, {forSourceID, folderPath}, BeatGrid::read, MissingFiles::leftOut);
    // A tempo found by an older tracker may be one the current tracker would not give (it now
    // finds no steady beat in a drone, say): such a track is analysed again.
    static const std::string staleTempoSQL =
        fmt::format("SELECT {} FROM {} WHERE {} < ?", M::trackID, MetadataRecord::databaseTableName,
                    M::bpmAnalyzerVersion);
    std::unordered_set<std::string> staleTempo;
    dbPool_.read([&](DatabaseConnection& db) {
        for (const Row& row : db.fetchAll(staleTempoSQL, {AnalyzerVersions::bpm}))
            if (auto id = row.text(M::trackID))
                staleTempo.insert(std::move(*id));
    });
    std::unordered_map<FileFingerprint, Track> map;
    map.reserve(tracks.size());
    if (storedIDsByPath)
        storedIDsByPath->reserve(storedIDsByPath->size() + tracks.size());
    for (Track& t : tracks) {
        if (storedIDsByPath)
            storedIDsByPath->insert_or_assign(t.fingerprint.absolutePath, t.id);
        // Every finished track is graded (a failed one as failed); only the early row of a file whose
        // analysis never ended lacks a grade, and taking it from the cache would freeze it half-done.
        if (!t.grade || (!staleTempo.empty() && staleTempo.count(t.id.uuidString()) > 0))
            continue;
        map.insert_or_assign(t.fingerprint, std::move(t));
    }
    return map;
}

void TrackRepository::unlist(DatabaseConnection& db, const UUID& sourceID) {
    // A row the folder saved first but another folder lists too passes to that folder; then the
    // folder's listings go, and with them the rows no folder lists any more.
    static const std::string handOverSQL = fmt::format(
        "UPDATE {0} SET {1} = (SELECT l.{2} FROM {3} l WHERE l.{4} = {0}.{5} AND l.{2} <> ?1 LIMIT 1)\n"
        "WHERE {1} = ?1 AND EXISTS (SELECT 1 FROM {3} l WHERE l.{4} = {0}.{5} AND l.{2} <> ?1)",
        TrackRecord::databaseTableName, T::sourceID, L::sourceID, TrackListingRecord::databaseTableName,
        L::trackID, T::id);
    static const std::string unlistSQL =
        fmt::format("DELETE FROM {} WHERE {} = ?", TrackListingRecord::databaseTableName, L::sourceID);
    static const std::string orphansSQL = fmt::format(
        "DELETE FROM {0} WHERE {1} = ? AND NOT EXISTS (SELECT 1 FROM {2} l WHERE l.{3} = {0}.{4})",
        TrackRecord::databaseTableName, T::sourceID, TrackListingRecord::databaseTableName, L::trackID,
        T::id);
    const std::string id = sourceID.uuidString();
    db.execute(handOverSQL, {id});
    db.execute(unlistSQL, {id});
    db.execute(orphansSQL, {id});
}

void TrackRepository::deleteAll(const UUID& forSourceID) {
    dbPool_.write([&](DatabaseConnection& db) { unlist(db, forSourceID); });
}

const std::string& TrackRepository::listedBy(std::size_t sourceCount) {
    // Statements are made for a few counts of folders only; a cache keeps each text.
    static thread_local std::unordered_map<std::size_t, std::string> texts;
    auto [it, added] = texts.try_emplace(sourceCount);
    if (added)
        it->second = fmt::format("t.{} IN (SELECT {} FROM {} WHERE {} IN ({}))", T::id, L::trackID,
                                 TrackListingRecord::databaseTableName, L::sourceID,
                                 RecordSQL::placeholders(sourceCount));
    return it->second;
}

void TrackRepository::updateAbsolutePath(const UUID& id, const std::string& newPath) {
    static const std::string sql =
        fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", TrackRecord::databaseTableName, T::absPath, T::id);
    dbPool_.write([&](DatabaseConnection& db) {
        if (db.execute(sql, {newPath, id.uuidString()}) == 0)
            throw PersistenceError(1, "No track row with id " + id.uuidString());
    });
}

std::unordered_map<UUID, std::string>
TrackRepository::loadNameKeys(const std::optional<std::vector<UUID>>& forSourceIDs) {
    const std::string from =
        fmt::format("FROM {} n\nJOIN {} t ON t.{} = n.{}", NameKeyRecord::databaseTableName,
                    TrackRecord::databaseTableName, T::id, N::trackID);
    return dbPool_.read([&](DatabaseConnection& db) {
        std::unordered_map<UUID, std::string> map;
        auto body = [&map](const Statement& s) {
            const ColumnLayout& layout = s.layout();
            auto id = parseIdentifier(s.strictTextView(layout.index(N::trackID).value_or(-1)));
            auto normalized = s.strictText(layout.index(N::normalized).value_or(-1));
            if (id && normalized)
                map[*id] = std::move(*normalized);
        };
        if (forSourceIDs && !forSourceIDs->empty()) {
            db.forEach(fmt::format("SELECT n.*\n{}\nWHERE {}\nAND {}", from, listedBy(forSourceIDs->size()),
                                   listedCondition()),
                       identifierArguments(*forSourceIDs), body);
        } else {
            db.forEach(fmt::format("SELECT n.*\n{}\nWHERE {}", from, listedCondition()), {}, body);
        }
        return map;
    });
}

} // namespace KestruneCore
