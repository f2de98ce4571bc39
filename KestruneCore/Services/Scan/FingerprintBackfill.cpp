/*
 * Fills in missing acoustic prints for stored tracks on a background thread. tracksToPrint picks
 * the work from the store; start moves that list into a thread running printAll, which calls
 * printTrack for one entry at a time, counts the outcome and sends a progress event. The job
 * object and the thread share the event channel, which carries events out and the stop request in.
 * The thread uses the store and the log by reference, which is why the destructor stops and joins
 * it.
 */
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"

#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Scan/ScanPipeline.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/PathText.h"

#include <cmath>
#include <string>
#include <unordered_set>

namespace KestruneCore {

namespace {

struct PrintOutcome {
    // Every kind but `stopped` is a result for the track and gets counted and reported; `stopped`
    // ends the run with the track in neither.
    enum class Kind { printed, unreadable, noPrint, notStored, stopped };
    Kind kind = Kind::unreadable;
    // The track with its print when one was made (also when storing it failed).
    std::optional<Track> track;
};

// Prints one track and stores the print.
PrintOutcome printTrack(PersistenceController& store, KestruneSupport::DebugLog& log,
                        const AudioDecoder& decoder, const ChromaprintFingerprinter& fingerprinter,
                        const Track& track, int i, std::stop_token stop) {
    using Kind = PrintOutcome::Kind;
    // Counts from 0 in the log, while the progress events count finished tracks from 1.
    const std::string index = std::to_string(i);
    const std::string& path = track.fingerprint.absolutePath;
    std::optional<Fingerprint> print;
    try {
        print = fingerprinter.printFile(decoder, path, stop);
    } catch (const std::exception& e) {
        log.log("fingerprints.track", "decode/fp FAILED",
                {{"i", index}, {"path", KestruneSupport::storedPathText(path)}, {"error", e.what()}});
        // An error thrown while a stop is pending is put down to the stop, so the track does not
        // count as unreadable.
        return {stop.stop_requested() ? Kind::stopped : Kind::unreadable, std::nullopt};
    }
    if (!print) {
        // A decode given up for the stop is not the file's fault.
        if (stop.stop_requested())
            return {Kind::stopped, std::nullopt};
        // No print, no error and no stop means the audio broke off early, as processCached in the
        // scan reads it too.
        log.log("fingerprints.track", "decode/fp FAILED",
                {{"i", index},
                 {"path", KestruneSupport::storedPathText(path)},
                 {"error", ScanPipeline::kTruncatedReason}});
        return {Kind::unreadable, std::nullopt};
    }
    // The sample count is worked back from length and rate for the log: 2.5 s at 44100 Hz gives
    // 110250.
    const auto samples = std::llround(print->durationSeconds * static_cast<double>(print->sampleRateHz));
    log.log("fingerprints.track", "decoded",
            {{"i", index},
             {"track_id", track.id.uuidString()},
             {"source_id", track.sourceID.uuidString()},
             {"path", KestruneSupport::storedPathText(path)},
             {"samples", std::to_string(samples)}});
    log.log("fingerprints.track", "fingerprinted",
            {{"i", index},
             {"hashes", std::to_string(print->hashes.size())},
             {"empty", print->isEmpty() ? "true" : "false"}});
    // Nothing is stored for an empty print, so the track stays a candidate for a later run.
    if (print->isEmpty()) {
        log.log("fingerprints.track", "skip-save (fp empty)", {{"i", index}});
        return {Kind::noPrint, std::nullopt};
    }
    // `track` is const, so the print goes into a copy. It is moved out of `print` here, so the log
    // lines that read it have to come earlier.
    Track printed = track;
    printed.audioFingerprint = std::move(*print);
    try {
        store.upsertTracks({printed});
        log.log(
            "fingerprints.track", "upsert ok",
            {{"i", index}, {"track_id", track.id.uuidString()}, {"source_id", track.sourceID.uuidString()}});
    } catch (const std::exception& e) {
        // A store error becomes an outcome instead of leaving the function, so the loop goes on
        // with the next track.
        log.log("fingerprints.track", "upsert FAILED", {{"i", index}, {"error", e.what()}});
        return {Kind::notStored, std::move(printed)};
    }
    return {Kind::printed, std::move(printed)};
}

} // namespace

std::vector<Track> FingerprintBackfill::tracksToPrint(PersistenceController& store,
                                                      const std::vector<KestruneSupport::UUID>& sourceIDs,
                                                      KestruneSupport::DebugLog& log) {
    // Tracks that already have a current print. One of another version is left out, so its track
    // is printed anew.
    std::unordered_set<KestruneSupport::UUID> printed;
    try {
        for (const auto& [id, print] : store.loadFingerprints(sourceIDs))
            if (print.isCurrentVersion())
                printed.insert(id);
    } catch (const std::exception& e) {
        // The set is then empty and every track without a failure reason is printed again: more
        // work, but no track is missed.
        log.log("fingerprints", "computeFingerprintsForAllTracks: stored fingerprints unreadable",
                {{"error", e.what()}});
    }
    std::vector<Track> candidates;
    try {
        candidates = store.tracks(sourceIDs);
    } catch (const std::exception& e) {
        log.log("fingerprints", "computeFingerprintsForAllTracks: candidates unreadable",
                {{"error", e.what()}});
        // An empty list instead would look like a library with nothing left to print.
        throw;
    }
    std::vector<Track> todo;
    for (auto& t : candidates)
        if (!printed.contains(t.id) && !t.failureReason)
            todo.push_back(std::move(t));
    log.log("fingerprints", "computeFingerprintsForAllTracks: todo",
            {{"candidate_pool", std::to_string(candidates.size())},
             {"already_fingerprinted", std::to_string(printed.size())},
             {"todo_count", std::to_string(todo.size())}});
    return todo;
}

namespace {

// Prints `todo` one track after the other until done or stopped; says what became of each.
FingerprintBackfillSummary printAll(PersistenceController& store, KestruneSupport::DebugLog& log,
                                    const std::vector<Track>& todo, FingerprintBackfillChannel& events,
                                    std::stop_token stop) {
    // One decoder and one fingerprinter serve the whole run, as the tracks are handled in turn on
    // this thread.
    const AudioDecoder decoder(AudioDecoder::Settings::defaults());
    const ChromaprintFingerprinter fingerprinter;
    const int n = static_cast<int>(todo.size());
    FingerprintBackfillSummary summary;
    summary.total = n;
    int i = 0;
    for (; i < n && !stop.stop_requested(); ++i) {
        PrintOutcome outcome =
            printTrack(store, log, decoder, fingerprinter, todo[static_cast<std::size_t>(i)], i, stop);
        switch (outcome.kind) {
        case PrintOutcome::Kind::printed:
            ++summary.printed;
            break;
        case PrintOutcome::Kind::unreadable:
            ++summary.unreadable;
            break;
        case PrintOutcome::Kind::noPrint:
            ++summary.noPrint;
            break;
        case PrintOutcome::Kind::notStored:
            ++summary.notStored;
            break;
        case PrintOutcome::Kind::stopped:
            summary.stopped = true;
            // The track in hand gets no progress event and no count, so the four counts then add
            // up to less than `total`.
            return summary;
        }
        events.send({FingerprintBackfillEvent::Kind::progress, i + 1, n, std::move(outcome.track), {}});
    }
    // A stop that comes after the last track was done does not count: with 3 tracks `i` is 3 and
    // the run is complete. An empty list is complete too.
    summary.stopped = i < n;
    return summary;
}

} // namespace

std::unique_ptr<FingerprintBackfill> FingerprintBackfill::start(PersistenceController& store,
                                                                KestruneSupport::DebugLog& log,
                                                                std::vector<Track> todo) {
    // The constructor is private, which std::make_unique could not reach.
    std::unique_ptr<FingerprintBackfill> job(new FingerprintBackfill);
    // The thread holds its own share of the channel and owns the list, so neither depends on the
    // caller's copies.
    job->thread_ = std::thread([&store, &log, todo = std::move(todo), events = job->events_] {
        const Summary summary = printAll(store, log, todo, *events, events->stopRequestToken());
        log.log("fingerprints", "computeFingerprintsForAllTracks end",
                {{"processed",
                  std::to_string(summary.printed + summary.unreadable + summary.noPrint + summary.notStored)},
                 {"printed", std::to_string(summary.printed)},
                 {"unreadable", std::to_string(summary.unreadable)},
                 {"no_print", std::to_string(summary.noPrint)},
                 {"not_stored", std::to_string(summary.notStored)},
                 {"stopped", summary.stopped ? "true" : "false"}});
        // The summary has to go out before the channel is finished, as it is the last event a
        // receiver gets.
        events->send({FingerprintBackfillEvent::Kind::finished, 0, 0, std::nullopt, summary});
        events->finish();
    });
    return job;
}

FingerprintBackfill::~FingerprintBackfill() {
    // Without the stop, the wait would last until all remaining tracks were printed. The join is
    // needed because destroying a joinable std::thread ends the process.
    stop();
    wait();
}

void FingerprintBackfill::wait() {
    // A thread that joins itself gets a std::system_error, so a call from the job's own thread
    // returns at once. After a join the thread is no longer joinable, and a further call does
    // nothing.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

} // namespace KestruneCore
