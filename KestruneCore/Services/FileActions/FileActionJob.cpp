/*
 * Runs a batch of file actions on a worker thread and reports progress through an event channel
 * shared by the job and its worker. Each file passes a check against its stored fingerprint, then
 * the executor, and its outcome goes both into the summary and out as an event. After the loop the
 * successes are recorded in the store, the totals are logged, and the finished event hands over
 * the summary before the channel is closed. A stop request is noticed only between files, so the
 * closing steps run after a stop as well.
 */
#include "KestruneCore/Services/FileActions/FileActionJob.h"

#include <algorithm>

#include <fmt/format.h>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/PathText.h"

namespace KestruneCore {

namespace {

constexpr const char* kCategory = "fileactions";

int countOf(const ActionBatchResult& result, ActionOutcome::Kind kind) {
    return static_cast<int>(std::count_if(result.outcomes.begin(), result.outcomes.end(),
                                          [kind](const ActionOutcome& o) { return o.kind == kind; }));
}

const char* kindName(FileAction::Case kind) {
    switch (kind) {
    case FileAction::Case::copyToFolder:
        return "copy";
    case FileAction::Case::moveToReview:
        return "move";
    case FileAction::Case::moveToTrash:
        break;
    }
    return "trash";
}

// The file as it is now against what the scan stored. A file that cannot be read is left to the
// action, which says what is wrong with it.
std::optional<ActionOutcome> changedSinceScan(const Track& track) {
    const auto now = FileFingerprint::read(track.url());
    // Both size and modification time must match. An unreadable file also yields no refusal, so
    // the executor gets to report the actual error.
    if (!now || (now->size == track.fingerprint.size && now->mtime == track.fingerprint.mtime))
        return std::nullopt;
    // A refusal has the same shape as an executor failure, so the batch loop logs, counts and
    // sends it in the same way.
    return ActionOutcome{track.id,
                         track.fingerprint.absolutePath,
                         std::nullopt,
                         ActionOutcome::Kind::failed,
                         "The file has changed since it was scanned; it was left in place. Scan its "
                         "folder again first.",
                         fmt::format("size {} -> {}, mtime ms {} -> {}", track.fingerprint.size, now->size,
                                     track.fingerprint.mtime.milliseconds(), now->mtime.milliseconds())};
}

} // namespace

int FileActionSummary::succeeded() const {
    return countOf(result, ActionOutcome::Kind::success);
}
int FileActionSummary::failed() const {
    return countOf(result, ActionOutcome::Kind::failed);
}
int FileActionSummary::skipped() const {
    return countOf(result, ActionOutcome::Kind::skipped);
}

FileActionJob::~FileActionJob() {
    // A std::thread destroyed while still joinable ends the program, so the worker has to be
    // joined first.
    stopAndWait();
}

void FileActionJob::stopAndWait() {
    // The request comes before the join; otherwise the wait would last for the whole remaining
    // batch. The joinable test lets the destructor run after an explicit call to this method.
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

std::unique_ptr<FileActionJob> FileActions::start(FileAction action, std::vector<Track> tracks) const {
    // The constructor is private and open to this class only as a friend, which std::make_unique
    // is not, hence the plain new.
    std::unique_ptr<FileActionJob> job(new FileActionJob());
    // The channel has to exist before the thread starts, because the worker captures its own
    // shared pointer to it. That keeps the channel alive for as long as either side uses it.
    job->events_ = std::make_shared<KestruneSupport::EventChannel<FileActionEvent>>();
    // The job keeps its own copy of this object, so a FileActions made for one call may go.
    job->worker_ = std::thread([self = *this, events = job->events_, action = std::move(action),
                                tracks = std::move(tracks)] { self.run(action, tracks, *events); });
    return job;
}

void FileActions::run(const FileAction& action, const std::vector<Track>& tracks,
                      KestruneSupport::EventChannel<FileActionEvent>& events) const {
    const int total = static_cast<int>(tracks.size());
    FileActionSummary summary;
    summary.kind = action.kind();
    summary.total = total;
    summary.result.batchID = KestruneSupport::UUID::random();
    const std::string batch = summary.result.batchID.uuidString();
    debugLog_.log(
        kCategory, "batch_start",
        {{"action", kindName(action.kind())}, {"batch", batch}, {"total", fmt::format("{}", total)}});
    for (int i = 0; i < total; ++i) {
        if (events.stopRequested()) {
            // With 10 files and a stop seen at i = 4, four were handled and 6 count as cancelled.
            // Those 6 get no outcome and no event.
            summary.cancelled = total - i;
            break;
        }
        const Track& track = tracks[static_cast<std::size_t>(i)];
        // The check runs right before each file's own turn, not once for the batch, so a change
        // made while earlier files were being handled is noticed too.
        std::optional<ActionOutcome> refused = changedSinceScan(track);
        ActionOutcome outcome = refused ? std::move(*refused) : executor_.executeOne(action, track);
        if (outcome.kind != ActionOutcome::Kind::success)
            debugLog_.log(kCategory,
                          outcome.kind == ActionOutcome::Kind::failed ? "file_failed" : "file_skipped",
                          {{"batch", batch},
                           {"path", KestruneSupport::storedPathText(outcome.originalPath)},
                           {"reason", outcome.error.value_or("")},
                           {"detail", outcome.detail.value_or("")}});
        else if (action.kind() != FileAction::Case::copyToFolder)
            summary.forget.insert(track.id);
        // The summary takes its copy first, because the next line moves the outcome into the
        // event.
        summary.result.outcomes.push_back(outcome);
        events.send(FileActionEvent{FileActionEvent::Kind::outcome, std::move(outcome), i + 1, total, {}});
    }

    // Without a single success the store is not touched and no record error is set, even when no
    // store was given.
    if (summary.succeeded() > 0) {
        // Stays empty when recording worked. Either failure path fills it with the technical
        // reason, which goes to the log, while the summary gets the plain sentence.
        std::string notRecorded;
        if (store_) {
            try {
                // The store receives the whole result, failures and skips included, in a single
                // call after the loop. An exception from it is caught so that the finished event
                // is still sent.
                store_->applyActionOutcomes(summary.result, action);
            } catch (const std::exception& e) {
                notRecorded = e.what();
            }
        } else {
            notRecorded = "no library database is open";
        }
        if (!notRecorded.empty()) {
            const int n = summary.succeeded();
            summary.recordError =
                n == 1
                    ? std::string("The outcome for 1 file could not be recorded in the library; it may be "
                                  "listed again after the next scan.")
                    : fmt::format("The outcomes for {} files could not be recorded in the library; they may "
                                  "be listed again after the next scan.",
                                  n);
            debugLog_.log(kCategory, "outcomes_not_recorded",
                          {{"batch", batch}, {"count", fmt::format("{}", n)}, {"error", notRecorded}});
        }
    }
    debugLog_.log(kCategory, "batch_complete",
                  {{"batch", batch},
                   {"succeeded", fmt::format("{}", summary.succeeded())},
                   {"failed", fmt::format("{}", summary.failed())},
                   {"skipped", fmt::format("{}", summary.skipped())},
                   {"cancelled", fmt::format("{}", summary.cancelled)}});
    FileActionEvent end;
    end.kind = FileActionEvent::Kind::finished;
    // Failed and skipped files count as processed; only the cancelled ones are taken off.
    end.processed = total - summary.cancelled;
    end.total = total;
    // The summary is moved away here, so everything that reads it, such as the log entry and the
    // processed count, has to come before.
    end.summary = std::move(summary);
    events.send(std::move(end));
    // The channel is finished only after the last event has been sent, so the summary is in the
    // stream before it ends.
    events.finish();
}

} // namespace KestruneCore
