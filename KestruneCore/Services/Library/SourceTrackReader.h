#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The read of one folder's stored tracks, for its listing and for a scan's cache.
class SourceTrackReader {
public:
    // A track's beat grid is most of its row (a number per beat): the listing leaves it out.
    enum class BeatGrid { read, leftOut };
    // Whether rows of files that are gone are left out, or listed and left to the caller to check.
    enum class MissingFiles { leftOut, listed };

    // Which rows a read takes: those the folder lists, and for a scan's cache also every row of a file
    // inside the folder's path, whichever folder lists it (an unchanged file is analysed once).
    struct Selection {
        KestruneSupport::UUID sourceID;
        std::optional<std::string> folderPath;
    };

    // The tracks of one source, one per path, whose files exist (unless `missing` lists them), in path order.
    // Superseded rows are deleted on the way. Which rows those are needs only the track table (id, path,
    // size, modification time), so it is read first; the metadata, the bulk of a row, is read only for the
    // rows returned, by one pass over its table, in the same snapshot. Each track is built once, in its final
    // place.
    static std::vector<Track> read(DatabasePool& pool, const Selection& selection, BeatGrid beatGrid,
                                   MissingFiles missing);

    SourceTrackReader() = delete;
};

} // namespace KestruneCore
