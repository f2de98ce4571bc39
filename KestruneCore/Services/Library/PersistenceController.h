#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Source.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Library/FileActionRepository.h"
#include "KestruneCore/Services/Library/FingerprintRepository.h"
#include "KestruneCore/Services/Library/PersistenceError.h"
#include "KestruneCore/Services/Library/SourceRepository.h"
#include "KestruneCore/Services/Library/SuppressionRepository.h"
#include "KestruneCore/Services/Library/TrackRepository.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The library store over one SQLite file: sources, tracks with their analysis, fingerprints, name
// keys, duplicate suppressions and the file-action log, each table kept by its repository. Calls
// are synchronous and block the caller; the pool serialises writes and gives every read its own
// snapshot, so the store has no lock.
// The file where the library belongs holds another program's tables; it is left unchanged.
class ForeignDatabaseError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

// The library was migrated by a newer build of the program; this one leaves it unchanged rather
// than write rows its newer tables would not account for.
class NewerLibraryError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

class PersistenceController {
public:
    static constexpr std::int64_t metadataAnalyzerVersion = AnalyzerVersions::metadata;
    static constexpr std::int64_t spectralAnalyzerVersion = AnalyzerVersions::spectral;
    static constexpr std::int64_t bpmAnalyzerVersion = AnalyzerVersions::bpm;
    static constexpr std::int64_t keyAnalyzerVersion = AnalyzerVersions::key;
    static constexpr std::int64_t fingerprintAnalyzerVersion = AnalyzerVersions::fingerprint;

    using SuppressionKind = KestruneCore::SuppressionKind;

    // "library.sqlite" in the application's data folder; throws when the folder cannot be made.
    static std::filesystem::path defaultDatabaseURL(const std::string& bundleID);

    // Opens (creating when missing) and migrates the database. Throws DatabaseError when the file
    // cannot be opened, is not a database, belongs to another program, or cannot be migrated; the
    // file is left as it was.
    explicit PersistenceController(std::filesystem::path databaseURL);

    DatabasePool& dbPool() { return *dbPool_; }

    // True when the file opened but nothing can be written to it (a read-only file or folder; a
    // file already in WAL mode opens read-only without complaint). Tries an empty write.
    bool isReadOnly();
    // SQLite's quick_check on a reader of its own: empty when the file is sound, else its findings.
    // Takes seconds on a large library: call it off the GUI thread.
    std::vector<std::string> quickCheck();
    const std::filesystem::path& databaseURL() const { return databaseURL_; }

    // Sources
    void upsertSource(const Source& source) { sources_.upsert(source); }
    std::vector<Source> listSources() { return sources_.list(); }
    // Removes the folder; the rows of tracks another folder lists stay.
    void deleteSource(const KestruneSupport::UUID& id) { sources_.remove(id); }

    // Tracks
    void upsertTracks(const std::vector<Track>& tracks) { tracks_.upsert(tracks); }
    // The listing of one folder: its tracks without their beat grids (see TrackRepository).
    std::vector<Track> tracks(const KestruneSupport::UUID& forSourceID) {
        return tracks_.tracks(forSourceID);
    }
    std::vector<Track> storedTracks(const KestruneSupport::UUID& forSourceID) {
        return tracks_.storedTracks(forSourceID);
    }
    std::vector<double> beatGrid(const KestruneSupport::UUID& trackID) { return tracks_.beatGrid(trackID); }
    std::vector<SpectrumPoint> spectrum(const KestruneSupport::UUID& trackID) {
        return tracks_.spectrum(trackID);
    }
    std::vector<Track> tracks(const std::vector<KestruneSupport::UUID>& forSourceIDs) {
        return tracks_.tracks(forSourceIDs);
    }
    std::size_t countListedTracks(const std::vector<KestruneSupport::UUID>& forSourceIDs) {
        return tracks_.countListed(forSourceIDs);
    }
    std::vector<Track> tracksWithIDs(const std::vector<KestruneSupport::UUID>& ids) {
        return tracks_.tracksWithIDs(ids);
    }
    // Only finished rows: a row without a grade was written before its analysis ended (a scan's early
    // row) and must be analysed again. `storedIDsByPath`, when given, receives the id of every stored
    // row, finished or not, from the same read, so that a rescan can keep the ids of all known files.
    // With `folderPath`, the rows of files inside it that other folders list are in the cache too.
    std::unordered_map<FileFingerprint, Track>
    cacheMap(const KestruneSupport::UUID& forSourceID,
             std::unordered_map<std::string, KestruneSupport::UUID>* storedIDsByPath = nullptr,
             const std::optional<std::string>& folderPath = std::nullopt) {
        return tracks_.cacheMap(forSourceID, folderPath, storedIDsByPath);
    }
    void deleteAllTracks(const KestruneSupport::UUID& forSourceID) { tracks_.deleteAll(forSourceID); }
    // Throws PersistenceError code 1 "No track row with id …" when no row has that id.
    void updateTrackAbsolutePath(const KestruneSupport::UUID& id, const std::string& newPath) {
        tracks_.updateAbsolutePath(id, newPath);
    }

    // Fingerprints and name keys (nullopt or empty: all sources)
    std::unordered_map<KestruneSupport::UUID, Fingerprint>
    loadFingerprints(const std::optional<std::vector<KestruneSupport::UUID>>& forSourceIDs) {
        return fingerprints_.load(forSourceIDs);
    }
    void readStoredPrints(const std::vector<KestruneSupport::UUID>& forSourceIDs, std::size_t slices,
                          const std::function<void(const FingerprintRepository::StoredRunsSlices&)>& reader) {
        fingerprints_.readStoredRuns(forSourceIDs, slices, reader);
    }
    std::unordered_map<KestruneSupport::UUID, Fingerprint>
    loadFingerprintsForTrackIDs(const std::vector<KestruneSupport::UUID>& trackIDs) {
        return fingerprints_.loadForTrackIDs(trackIDs);
    }
    std::unordered_map<KestruneSupport::UUID, std::string>
    loadNameKeys(const std::optional<std::vector<KestruneSupport::UUID>>& forSourceIDs) {
        return tracks_.loadNameKeys(forSourceIDs);
    }

    // Suppressions
    void addSuppression(SuppressionKind kind, const std::string& signature,
                        const std::vector<KestruneSupport::UUID>& trackIDs,
                        const std::optional<std::string>& reason) {
        suppressions_.add(kind, signature, trackIDs, reason);
    }
    std::set<std::string> loadSuppressions(SuppressionKind kind) { return suppressions_.signatures(kind); }
    void removeSuppression(const std::string& signature) { suppressions_.remove(signature); }

    // File actions
    void applyActionOutcomes(const ActionBatchResult& result, const FileAction& action) {
        fileActions_.applyOutcomes(result, action);
    }

private:
    std::filesystem::path databaseURL_;
    std::unique_ptr<DatabasePool> dbPool_;
    SourceRepository sources_;
    TrackRepository tracks_;
    FingerprintRepository fingerprints_;
    SuppressionRepository suppressions_;
    FileActionRepository fileActions_;
};

} // namespace KestruneCore
