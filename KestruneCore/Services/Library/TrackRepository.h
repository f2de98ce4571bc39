#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// Tracks in table track with their analysis in metadata and their name keys in name_key.
class TrackRepository {
public:
    explicit TrackRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Saves the tracks in one write, each with its metadata, name key and (when it has one) print,
    // and lists each in its track's folder. A stored row of the same file (path, size and
    // modification time) keeps its id and stays listed wherever it was listed; a failed
    // track is stored with status "failed". A track without a beat grid keeps the stored one when
    // its tempo is the stored tempo (it came from the listing); one without a display spectrum keeps
    // the stored one when its spectral peak is the stored one. One bad track rolls the whole list back.
    void upsert(const std::vector<Track>& tracks);

    // The tracks one source lists (each with that source as its sourceID), neither moved to review
    // nor trashed, in byte order of their paths, one per path (the latest
    // modification time wins; the rows it supersedes are deleted), only those whose files exist.
    // Without their beat grids, which are most of a library's bytes: beatGrid(trackID) reads one.
    std::vector<Track> tracks(const KestruneSupport::UUID& forSourceID);
    // The same listing without looking at the files: rows of files that are gone are in it too. For
    // a caller that shows the list first and checks the files after (see filesExist).
    std::vector<Track> storedTracks(const KestruneSupport::UUID& forSourceID);
    // The stored beat grid of a track; empty when it has none or there is no such track.
    std::vector<double> beatGrid(const KestruneSupport::UUID& trackID);
    // The stored display spectrum of a track, which listings leave out as they do beat grids; empty
    // when it has none or there is no such track.
    std::vector<SpectrumPoint> spectrum(const KestruneSupport::UUID& trackID);
    // The listed tracks of several sources, in path order, files not checked.
    std::vector<Track> tracks(const std::vector<KestruneSupport::UUID>& forSourceIDs);
    // How many tracks the sources list, neither moved to review nor trashed.
    std::size_t countListed(const std::vector<KestruneSupport::UUID>& forSourceIDs);
    // The tracks with those ids (with their metadata, without beat grids), in path order; ids
    // without a row are left out.
    std::vector<Track> tracksWithIDs(const std::vector<KestruneSupport::UUID>& ids);
    // The read of tracks(forSourceID), together with every row of a file inside `folderPath` that
    // another folder lists, as a scan cache by file identity, with only the finished rows
    // (an ungraded row is a scan's early row, to be analysed again). `storedIDsByPath`, when given,
    // receives the id of every stored row, finished or not, from the same read.
    std::unordered_map<FileFingerprint, Track>
    cacheMap(const KestruneSupport::UUID& forSourceID, const std::optional<std::string>& folderPath,
             std::unordered_map<std::string, KestruneSupport::UUID>* storedIDsByPath);

    // The folder no longer lists its tracks: rows another folder lists stay (passed to that folder),
    // the others are deleted with their analysis.
    void deleteAll(const KestruneSupport::UUID& forSourceID);
    // The same within the caller's write (removing a folder).
    static void unlist(DatabaseConnection& db, const KestruneSupport::UUID& sourceID);
    // Throws PersistenceError code 1 "No track row with id …" when no row has that id.
    void updateAbsolutePath(const KestruneSupport::UUID& id, const std::string& newPath);

    // The name keys of the listed tracks of the given sources; nullopt or empty: of every source.
    std::unordered_map<KestruneSupport::UUID, std::string>
    loadNameKeys(const std::optional<std::vector<KestruneSupport::UUID>>& forSourceIDs);

    // The SQL condition on a track row aliased `t` that it is still listed: neither moved to review
    // nor trashed. Other tables' reads join it.
    static const std::string& listedCondition();
    // The SQL condition on a track row aliased `t` that one of `sourceCount` folders, bound as
    // arguments, lists it.
    static const std::string& listedBy(std::size_t sourceCount);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
