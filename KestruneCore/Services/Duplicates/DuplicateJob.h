#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"
#include "KestruneCore/Services/Duplicates/QualityScorer.h"
#include "KestruneCore/Services/FileActions/ActionExecutor.h"
#include "KestruneCore/Services/Library/SuppressionRepository.h"
#include "KestruneCore/Support/DebugLog.h"
#include "KestruneCore/Support/EventChannel.h"
#include "KestruneCore/Support/UUID.h"

namespace KestruneCore {

class PersistenceController;

// What one refresh of the duplicate finder found, handed over as a whole.
struct DuplicateReview {
    enum class End { noTracks, failed, noFingerprints, ready };
    End end = End::noTracks;
    // Why the library could not be read (failed).
    std::string error;
    // The tracks the finder's folders list.
    std::size_t trackCount = 0;
    // The members of the findings, and only those: a large library's other tracks stay in the store.
    std::unordered_map<UUID, Track> tracksByID;
    std::vector<AcousticGroup> acousticGroups;
    std::vector<NameCollision> nameCollisions;
    std::unordered_map<UUID, QualityScorer::Result> scoresByID;
    // Each group's copy to keep: the best keep-score, the first member on a tie.
    std::unordered_map<std::string, UUID> winnerByGroupID;
    // The winners of the groups that are not suppressed.
    std::unordered_set<UUID> winners;
    // Every other member of every group that is not suppressed.
    std::unordered_set<UUID> preselected;
    std::unordered_set<std::string> suppressedGroupIDs;
    std::unordered_set<std::string> suppressedCollisionIDs;
};

struct DuplicateRefreshRequest {
    std::vector<UUID> sourceIDs;
    double threshold = DuplicateFinder::kDefaultThreshold;
    // Suppressed findings are listed too (after the others) when there are any.
    bool showSuppressed = false;
    // A finding the user dismissed, stored before the refresh reads.
    struct Suppression {
        SuppressionKind kind = SuppressionKind::acoustic;
        std::string signature;
        std::vector<UUID> trackIDs;
    };
    std::optional<Suppression> suppress;
    // Written to the debug log with the refresh's first line.
    DebugLog::Fields beginFields;
};

namespace DuplicateEvents {
// A file of a move was handled (moved, skipped or left in place with its reason).
struct Handled {
    ActionOutcome outcome;
};
// The refresh's one result.
struct Refreshed {
    DuplicateReview review;
};
// The move's end: every outcome, and why they could not be recorded in the library, if they could not.
struct Moved {
    ActionBatchResult result;
    std::optional<std::string> recordError;
};
} // namespace DuplicateEvents

using DuplicateEvent =
    std::variant<DuplicateEvents::Handled, DuplicateEvents::Refreshed, DuplicateEvents::Moved>;
using DuplicateEventChannel = EventChannel<DuplicateEvent>;

// One operation of the duplicate finder on a thread of its own: a refresh (read the folders'
// prints, name keys and suppressions from the library, group, rank) or a move of the chosen files
// to a review folder or the Trash. Each reports on its channel and ends it with one result
// (Refreshed or Moved); a cancelled job ends its channel without one.
class DuplicateJob {
public:
    // `store` may be null (no library): the refresh finds no tracks.
    static std::unique_ptr<DuplicateJob> refresh(PersistenceController* store, DebugLog& log,
                                                 DuplicateRefreshRequest request);
    // Each file is looked at again just before it goes: one rewritten since its scan (another size
    // or modification time) stays where it is. The outcomes are recorded in the store.
    static std::unique_ptr<DuplicateJob> moveFiles(PersistenceController* store, DebugLog& log,
                                                   ActionExecutor executor, FileAction action,
                                                   std::vector<Track> tracks);

    // Cancels the job and waits for its thread.
    ~DuplicateJob();
    DuplicateJob(const DuplicateJob&) = delete;
    DuplicateJob& operator=(const DuplicateJob&) = delete;

    DuplicateEventChannel& events() { return *channel_; }
    const std::shared_ptr<DuplicateEventChannel>& channel() const { return channel_; }
    // Returns at once; the job stops at its next check and its channel ends without a result.
    void cancel() { channel_->cancel(); }

    // The refresh's work, on the caller's thread (tests, benchmarks). `stop` ends it early (nullopt).
    static std::optional<DuplicateReview> review(PersistenceController* store, DebugLog& log,
                                                 const DuplicateRefreshRequest& request,
                                                 std::stop_token stop = {});

private:
    DuplicateJob();

    std::shared_ptr<DuplicateEventChannel> channel_;
    std::jthread thread_;
};

} // namespace KestruneCore
