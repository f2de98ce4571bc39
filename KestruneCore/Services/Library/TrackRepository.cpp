#include "KestruneCore/Services/Library/TrackRepository.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Database/Record.h"
#include "KestruneCore/Services/Library/FingerprintRepository.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"
#include "KestruneCore/Services/Library/PathOrder.h"
#include "KestruneCore/Services/Library/PersistenceError.h"
#include "KestruneCore/Services/Library/SourceTrackReader.h"

using KestruneSupport::UUID;

namespace KestruneCore {

namespace {

using T = TrackRecord::Column;
using M = MetadataRecord::Column;
using N = NameKeyRecord::Column;
using L = TrackListingRecord::Column;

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
        const KestruneSupport::Date now = KestruneSupport::Date::now();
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
    return SourceTrackReader::read(dbPool_, {forSourceID, std::nullopt}, SourceTrackReader::BeatGrid::leftOut,
                                   SourceTrackReader::MissingFiles::leftOut);
}

std::vector<Track> TrackRepository::storedTracks(const UUID& forSourceID) {
    return SourceTrackReader::read(dbPool_, {forSourceID, std::nullopt}, SourceTrackReader::BeatGrid::leftOut,
                                   SourceTrackReader::MissingFiles::listed);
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
        SourceTrackReader::read(dbPool_, {forSourceID, folderPath}, SourceTrackReader::BeatGrid::read,
                                SourceTrackReader::MissingFiles::leftOut);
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
