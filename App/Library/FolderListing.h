#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <vector>

#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {
class PersistenceController;
}

// A folder's stored tracks as the library lists them. Reading them (and looking at their files)
// takes long for a large folder, so it is done off the GUI thread and the listing handed over whole.
struct FolderListing {
    KestruneSupport::UUID sourceID;
    // Which of the library model's listings this answers; an older one is moot.
    std::uint64_t number = 0;
    std::vector<KestruneCore::Track> tracks;
    // Read with the files looked at: the tracks whose file is gone, left out of `tracks`.
    bool filesChecked = false;
    std::set<KestruneSupport::UUID> missing;
    // The read failed; `tracks` is empty.
    std::exception_ptr error;
};

// Reads the folder's stored tracks; with `checkFiles`, leaves out those whose file is gone. Never
// throws: a failed read is the listing's error.
FolderListing readFolderListing(KestruneCore::PersistenceController& store,
                                const KestruneSupport::UUID& sourceID, std::uint64_t number, bool checkFiles);
