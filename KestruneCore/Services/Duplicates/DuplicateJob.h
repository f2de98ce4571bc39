#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"
#include "KestruneCore/Services/Duplicates/QualityScorer.h"
#include "KestruneCore/Services/Library/SuppressionRepository.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/EventChannel.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

class PersistenceController;

// One line of the findings' list with every finding open: a section's heading, an acoustic group or a
// name collision, a collision's note, or one file of the finding before it.
struct DuplicateListRow {
    enum class Kind { section, group, collision, note, file };
    Kind kind = Kind::section;
    std::size_t finding = 0; // index into the groups or collisions (not for sections)
    bool collision = false;
    std::optional<KestruneSupport::UUID> track; // file rows

    bool operator==(const DuplicateListRow&) const = default;
};

// What one refresh of the duplicate finder found, handed over as a whole, ready to be shown: the
// window only swaps it in.
struct DuplicateReview {
    enum class End { noTracks, failed, noFingerprints, ready };
    End end = End::noTracks;
    // Why the library could not be read (failed).
    std::string error;
    // The tracks the finder's folders list.
    std::size_t trackCount = 0;
    // The members of the findings, and only those: a large library's other tracks stay in the store.
    std::unordered_map<KestruneSupport::UUID, Track> tracksByID;
    std::vector<AcousticGroup> acousticGroups;
    std::vector<NameCollision> nameCollisions;
    std::unordered_map<KestruneSupport::UUID, QualityScorer::Result> scoresByID;
    // Each group's copy to keep: the best keep-score, the first member on a tie.
    std::unordered_map<std::string, KestruneSupport::UUID> winnerByGroupID;
    // The winners of the groups that are not suppressed.
    std::unordered_set<KestruneSupport::UUID> winners;
    // Every other member of every group that is not suppressed.
    std::unordered_set<KestruneSupport::UUID> preselected;
    std::unordered_set<std::string> suppressedGroupIDs;
    std::unordered_set<std::string> suppressedCollisionIDs;
    // Every track the findings list.
    std::unordered_set<KestruneSupport::UUID> listed;
    // The ticked files: the user's ticks for files listed before the refresh, the preselection for
    // the others; never a winner.
    std::unordered_set<KestruneSupport::UUID> checked;
    // The bytes of the ticked files the review lists.
    std::int64_t checkedBytes = 0;
    // The list's lines, groups first (DuplicateListRow).
    std::vector<DuplicateListRow> rows;
};

struct DuplicateRefreshRequest {
    std::vector<KestruneSupport::UUID> sourceIDs;
    double threshold = DuplicateFinder::kDefaultThreshold;
    // Suppressed findings are listed too (after the others) when there are any.
    bool showSuppressed = false;
    // A finding the user dismissed, stored before the refresh reads.
    struct Suppression {
        SuppressionKind kind = SuppressionKind::acoustic;
        std::string signature;
        std::vector<KestruneSupport::UUID> trackIDs;
    };
    std::optional<Suppression> suppress;
    // Written to the debug log with the refresh's first line.
    KestruneSupport::DebugLog::Fields beginFields;
    // The files listed and ticked before the refresh: the user's ticks stay with the files that stay.
    std::unordered_set<KestruneSupport::UUID> listedBefore;
    std::unordered_set<KestruneSupport::UUID> checkedBefore;
};

namespace DuplicateEvents {
// The refresh's one result.
struct Refreshed {
    DuplicateReview review;
};
} // namespace DuplicateEvents

using DuplicateEvent = std::variant<DuplicateEvents::Refreshed>;
using DuplicateEventChannel = KestruneSupport::EventChannel<DuplicateEvent>;

// The duplicate finder's refresh on a thread of its own: reads the folders' prints, name keys and
// suppressions from the library, groups and ranks, and ends its channel with one result
// (Refreshed); a cancelled job ends it without one. The review's moves are file-action jobs
// (FileActions).
class DuplicateJob {
public:
    // `store` may be null (no library): the refresh finds no tracks.
    static std::unique_ptr<DuplicateJob> refresh(PersistenceController* store, KestruneSupport::DebugLog& log,
                                                 DuplicateRefreshRequest request);

    // Cancels the job and waits for its thread.
    ~DuplicateJob();
    DuplicateJob(const DuplicateJob&) = delete;
    DuplicateJob& operator=(const DuplicateJob&) = delete;

    DuplicateEventChannel& events() { return *channel_; }
    const std::shared_ptr<DuplicateEventChannel>& channel() const { return channel_; }
    // Returns at once; the job stops at its next check and its channel ends without a result.
    void cancel() { channel_->cancel(); }

    // The refresh's work, on the caller's thread (tests, benchmarks). `stop` ends it early (nullopt).
    static std::optional<DuplicateReview> review(PersistenceController* store, KestruneSupport::DebugLog& log,
                                                 const DuplicateRefreshRequest& request,
                                                 std::stop_token stop = {});

private:
    DuplicateJob();

    std::shared_ptr<DuplicateEventChannel> channel_;
    std::jthread thread_;
};

} // namespace KestruneCore
