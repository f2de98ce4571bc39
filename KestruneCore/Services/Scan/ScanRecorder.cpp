/*
 * Turns a stream of scan events into library rows, batches for a sink and updates for a listener.
 * A plan read from the store seeds the recorder with known ids and cached identities; each event
 * then passes through `record`, which fixes the track's id first and fills two separate queues,
 * one for the store and one for the sink. `consume` drives that loop over a channel, and a Job
 * runs it on its own thread. The queues have no lock, so only the Job's stream pointer is shared
 * between threads, under its mutex.
 */
#include "KestruneCore/Services/Scan/ScanRecorder.h"

#include "KestruneCore/Services/Library/LibraryHealth.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneSupport/DebugLog.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace KestruneCore {

ScanRecorder::Plan ScanRecorder::plan(PersistenceController* store, const KestruneSupport::UUID& sourceID,
                                      bool forceRescan, KestruneSupport::DebugLog& log,
                                      const std::optional<std::string>& folderPath) {
    Plan plan;
    if (!store)
        return plan;
    try {
        // The ids come back through the pointer and the cache as the result, so a forced rescan
        // can drop the cache and still keep each stored id.
        ScanCache stored = store->cacheMap(sourceID, &plan.knownIDsByPath, folderPath);
        if (!forceRescan)
            plan.cache = std::move(stored);
    } catch (const std::exception& e) {
        log.log("persistence", fmt::format("cacheMap failed: {}", e.what()));
        // The read may have filled in some ids before it threw; a half-read plan is not used.
        plan = Plan{};
    }
    return plan;
}

ScanRecorder::ScanRecorder(PersistenceController* store, KestruneSupport::DebugLog& log, const Plan& plan,
                           BatchSink onBatch)
    : store_(store), log_(log), onBatch_(std::move(onBatch)), knownIDsByPath_(plan.knownIDsByPath) {
    // Only the keys are kept, to tell reused files from analysed ones. After a forced rescan the
    // set is empty, so every finished track goes to the sink.
    cachedFiles_.reserve(plan.cache.size());
    for (const auto& entry : plan.cache)
        cachedFiles_.insert(entry.first);
    pendingWrites_.reserve(kDatabaseBatch);
}

ScanRecorder::~ScanRecorder() {
    flush("cancel-flush");
}

void ScanRecorder::place(Track& track) {
    // A new path is registered with the track's own id, so the finished event that follows a
    // fingerprinted one gets the same id even if the scanner gave it another.
    const auto [known, added] = knownIDsByPath_.try_emplace(track.fingerprint.absolutePath, track.id);
    if (!added)
        track.id = known->second;
}

bool ScanRecorder::write(const std::vector<Track>& tracks, const char* why) {
    // Having no store counts as success, so nothing is reported as unsaved.
    if (!store_ || tracks.empty())
        return true;
    try {
        store_->upsertTracks(tracks);
    } catch (const std::exception& e) {
        log_.log("persistence", fmt::format("upsertTracks({}) failed: {}", why, e.what()));
        notSavedReason_ = storeFailureSummary(e);
        return false;
    }
    return true;
}

void ScanRecorder::writePending(const char* why) {
    if (pendingWrites_.empty())
        return;
    std::vector<Track> batch;
    // The queue is emptied before the write, so a failed batch is not tried again.
    batch.swap(pendingWrites_);
    pendingWrites_.reserve(kDatabaseBatch);
    const bool stored = write(batch, why);
    // Keyed by path: a file that fails twice counts once, and a later successful write takes it
    // off the count.
    for (const Track& t : batch)
        if (stored)
            unsaved_.erase(t.fingerprint.absolutePath);
        else
            unsaved_.insert(t.fingerprint.absolutePath);
}

void ScanRecorder::handOn() {
    if (pendingHandOff_.empty())
        return;
    std::vector<Track> batch;
    // Swapped out before the call, so a sink that throws is not given the same batch again by the
    // next flush.
    batch.swap(pendingHandOff_);
    if (onBatch_)
        onBatch_(std::move(batch));
}

void ScanRecorder::flush(const char* why) {
    // Rows go first, so an exception from the sink cannot cost the pending writes.
    writePending(why);
    handOn();
}

ScanEvent ScanRecorder::record(ScanEvent event) {
    if (auto* early = std::get_if<ScanEvents::FileFingerprinted>(&event)) {
        place(early->track);
        if (store_) {
            // A copy, so that the event passed on keeps its grade. The write's result is ignored:
            // the final row decides whether the file counts as unsaved.
            std::vector<Track> row{early->track};
            // A cached file's row is complete already; any other early row must stay a cache miss
            // until its final row replaces it.
            if (!cachedFiles_.contains(early->track.fingerprint))
                row.front().grade.reset();
            write(row, "fingerprinted");
        }
    } else if (auto* finished = std::get_if<ScanEvents::FileFinished>(&event)) {
        place(finished->track);
        ++processed_;
        pendingWrites_.push_back(finished->track);
        // With 120 finished files, rows are written at the 50th and the 100th, and the last 20
        // wait for a flush.
        if (pendingWrites_.size() >= kDatabaseBatch)
            writePending("batch");
        if (!cachedFiles_.contains(finished->track.fingerprint)) {
            pendingHandOff_.push_back(finished->track);
            if (pendingHandOff_.size() >= kHandOffBatch)
                handOn();
        }
    } else if (std::holds_alternative<ScanEvents::FileFailed>(event)) {
        ++processed_;
    } else if (auto* completed = std::get_if<ScanEvents::Completed>(&event)) {
        // Must come before the count is read, since the last partial batch can still fail.
        flush("final");
        completed->summary.notSaved = notSaved();
        completed->summary.notSavedReason = notSavedReason_;
    } else if (std::holds_alternative<ScanEvents::Cancelled>(event)) {
        flush("final");
    }
    return event;
}

ScanRecorder::Outcome ScanRecorder::consume(ScanEventChannel& events, std::stop_token stop,
                                            const UpdateSink& onUpdates) {
    Outcome outcome;
    std::optional<Ending> end;
    std::vector<ScanEvent> run;
    auto handOver = [&] {
        if (run.empty())
            return;
        std::vector<ScanEvent> batch;
        batch.swap(run);
        if (onUpdates)
            onUpdates(std::move(batch));
    };
    try {
        for (;;) {
            std::optional<ScanEvent> event = events.tryNext();
            if (!event) {
                handOver(); // nothing more in hand: show what came so far before waiting
                event = events.next(stop);
                if (!event)
                    break;
            }
            // An event already taken when the stop arrives is dropped unrecorded.
            if (stop.stop_requested())
                break;
            if (std::holds_alternative<ScanEvents::Completed>(*event))
                end = Ending::completed;
            else if (std::holds_alternative<ScanEvents::Cancelled>(*event))
                end = Ending::cancelled;
            run.push_back(record(std::move(*event)));
            if (run.size() >= kRunLimit)
                handOver();
        }
        // Read once, so that the flush, the log line and the ending agree even if a stop arrives
        // in between.
        const bool stopped = stop.stop_requested();
        if (stopped) {
            flush("cancel-flush");
            if (!end)
                log_.log("scan", fmt::format("scan loop: cancelled \u2014 flushed {} processed, stopping",
                                             processed_));
        } else {
            flush("final");
            handOver();
        }
        // An end event outranks a stop: a stop requested after Completed was recorded still
        // reports `completed`.
        outcome.ending = end ? *end : stopped ? Ending::stopped : Ending::streamEnded;
    } catch (...) {
        flush("cancel-flush");
        events.cancel();
        throw;
    }
    events.cancel();
    outcome.processed = processed_;
    return outcome;
}

// `thread_` is declared last, so the mutex and the stream pointer exist before the thread starts
// using them.
ScanRecorder::Job::Job(KestruneSupport::DebugLog& log, Begin begin, UpdateSink onUpdates, EndSink onEnd)
    : log_(log),
      thread_([this, begin = std::move(begin), onUpdates = std::move(onUpdates),
               onEnd = std::move(onEnd)](std::stop_token stop) { run(stop, begin, onUpdates, onEnd); }) {}

void ScanRecorder::Job::run(std::stop_token stop, const Begin& begin, const UpdateSink& onUpdates,
                            const EndSink& onEnd) {
    Outcome outcome{Ending::failed, 0};
    try {
        Start start = begin(stop);
        {
            std::lock_guard lock(mutex_);
            events_ = start.events;
        }
        // A stop that came while beginning found no stream to cancel.
        if (stop.stop_requested())
            start.events->cancel();
        // Caught separately from a failing `begin` so that the count survives: an update sink that
        // throws after 12 processed files gives `failed` with 12, not 0.
        try {
            outcome = start.recorder->consume(*start.events, stop, onUpdates);
        } catch (const std::exception& e) {
            log_.log("scan", "scan recording failed", {{"error", e.what()}});
            outcome = {Ending::failed, start.recorder->processed()};
        }
        // Waits for its workers (leaving one stuck in a read), here rather than on the caller's thread.
        start.scanner.reset();
        // Runs the recorder's last flush before `onEnd` is told.
        start.recorder.reset();
    } catch (const std::exception& e) {
        log_.log("scan", "scan could not start", {{"error", e.what()}});
    }
    // An exception leaving the thread's function would terminate the process.
    try {
        if (onEnd)
            onEnd(outcome);
    } catch (const std::exception& e) {
        log_.log("scan", "scan recording: end of scan not delivered", {{"error", e.what()}});
    }
}

ScanRecorder::Job::~Job() {
    // Has to precede the wait, which would otherwise last as long as the scan.
    stop();
    wait();
}

void ScanRecorder::Job::stop() {
    // Requested before the lock is taken, while `run` publishes the stream before it checks for a
    // stop. Whichever comes first, at least one side sees the other and cancels the stream.
    thread_.request_stop();
    std::lock_guard lock(mutex_);
    if (events_)
        events_->cancel();
}

void ScanRecorder::Job::wait() {
    // A sink may call this on the job's own thread, which cannot join itself; the call then
    // returns at once. A second wait after the join does nothing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

} // namespace KestruneCore
