#pragma once

#include <vector>

#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/FileActions/Trash.h"

namespace KestruneCore {

// Applies one file action to a list of tracks as one batch: every track gets its own outcome
// and nothing that happens to one track affects the next. Moves and copies never replace an
// existing file; a move across filesystems copies, syncs, places the copy without replacing and
// then removes the source. Nothing is rolled back: files handled before a later failure stay
// where they went.
class ActionExecutor {
public:
    ActionExecutor() = default;
    explicit ActionExecutor(Trash trash) : trash_(std::move(trash)) {}

    // Synchronous; never throws; one outcome per track in the order given, under a fresh batch id.
    ActionBatchResult execute(const FileAction& action, const std::vector<Track>& tracks) const;
    // One track's outcome; never throws. A failure's `error` is plain words, its `detail` the
    // system's own reason.
    ActionOutcome executeOne(const FileAction& action, const Track& track) const;

private:
    Trash trash_;
};

} // namespace KestruneCore
