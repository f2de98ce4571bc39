/*
 * Reads one folder's tracks into a self-contained listing: complete, trimmed of tracks whose file
 * is gone, or carrying just an error.
 */
#include "App/Library/FolderListing.h"

#include <utility>

#include "App/Library/LibraryTypes.h"
#include "KestruneCore/Services/Library/PersistenceController.h"

using namespace KestruneCore;

FolderListing readFolderListing(PersistenceController& store, const KestruneSupport::UUID& sourceID,
                                std::uint64_t number, bool checkFiles) {
    FolderListing listing;
    listing.sourceID = sourceID;
    listing.number = number;
    try {
        listing.tracks = store.storedTracks(sourceID);
    } catch (const std::exception&) {
        // Kept as a pointer, so whoever receives the listing can rethrow it on another thread.
        listing.error = std::current_exception();
        return listing;
    }
    if (checkFiles) {
        for (const auto& [id, path] : missingFiles(listedFiles(listing.tracks)))
            listing.missing.insert(id);
        // The listing keeps its order; each track costs one set lookup.
        std::erase_if(listing.tracks, [&](const Track& t) { return listing.missing.contains(t.id); });
        listing.filesChecked = true;
    }
    return listing;
}
