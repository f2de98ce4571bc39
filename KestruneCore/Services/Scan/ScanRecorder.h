#pragma once

#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Scan/ScanEvent.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneSupport/UUID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KestruneSupport {
class DebugLog;
} // namespace KestruneSupport

namespace KestruneCore {

class PersistenceController;

// Records one folder scan into the library store, event by event:
//  - every file keeps the id its path already has (a stored row's, finished or not, or one the
//    caller lists), also on a forced rescan; a path met for the first time keeps the scanner's id;
//  - a file's early row (FileFingerprinted) is written at once, marked incomplete (without a grade,
//    which the scan cache treats as a miss), so that a scan stopped before the file finished leaves
//    it to be analysed again, never frozen half-done;
//  - finished tracks are written in batches of kDatabaseBatch;
//  - the tracks this scan analysed (not taken from its cache) go to the batch sink (telemetry) in
//    batches of kHandOffBatch.
// What is pending is written and handed on when the scan ends and on every other way out: a stop,
// an error, a stream that ends early, the recorder's destruction. A failed write is logged under
// "persistence" and the scan goes on; its tracks stay unwritten, are counted, and the Completed
// event says how many and why (ScanSummary::notSaved), so that no scan is reported as kept when
// it was not.
//
// One thread at a time drives a recorder: event by event (`record`), a whole stream (`consume`),
// or a Job that runs `consume` on a thread of its own.
class ScanRecorder {
public:
    static constexpr std::size_t kDatabaseBatch = 50;
    static constexpr std::size_t kHandOffBatch = 250;
    // The most recorded events handed on in one run, so that a long burst still shows up early.
    static constexpr std::size_t kRunLimit = 256;

    // Receives a batch of tracks the scan analysed; called on the recording thread, which it should
    // not hold up.
    using BatchSink = std::function<void(std::vector<Track> tracks)>;
    // Receives recorded events (ids set) in stream order, a run at a time: the events that came in
    // without waiting. Called on the recording thread.
    using UpdateSink = std::function<void(std::vector<ScanEvent> events)>;

    // What one scan of a folder starts from.
    struct Plan {
        // The folder's finished tracks, which the scanner may reuse; empty for a forced rescan.
        ScanCache cache;
        // The id of every stored path, finished or not, also for a forced rescan. The caller may add
        // paths of its own (the listed tracks); add them with emplace, so that stored ids win.
        std::unordered_map<std::string, KestruneSupport::UUID> knownIDsByPath;
    };
    // Reads the folder's stored rows and, given the folder's path, those of the files inside it that
    // other folders list (already analysed, they are cache hits). Without a store the plan is empty;
    // a failed read is logged and gives an empty plan (every file is analysed, new files get new ids).
    static Plan plan(PersistenceController* store, const KestruneSupport::UUID& sourceID, bool forceRescan,
                     KestruneSupport::DebugLog& log,
                     const std::optional<std::string>& folderPath = std::nullopt);

    enum class Ending {
        completed,   // the scanner's Completed event
        cancelled,   // the scanner's Cancelled event
        stopped,     // told to stop before the scanner's end
        streamEnded, // the stream finished without an end event
        failed,      // an error left the recording (a Job's update or end sink threw)
    };
    struct Outcome {
        Ending ending = Ending::streamEnded;
        // Files finished or failed.
        std::int64_t processed = 0;
    };

    // `store` may be null: nothing is written. `log` outlives the recorder. The plan's ids and the
    // identities of its cache are copied; the cache itself is the scanner's.
    ScanRecorder(PersistenceController* store, KestruneSupport::DebugLog& log, const Plan& plan,
                 BatchSink onBatch = {});
    // Writes and hands on what is still pending.
    ~ScanRecorder();
    ScanRecorder(const ScanRecorder&) = delete;
    ScanRecorder& operator=(const ScanRecorder&) = delete;

    // Records one event and returns it, a track event with the id of its path.
    ScanEvent record(ScanEvent event);
    // Writes the pending finished tracks and hands on the pending analysed ones; `why` names the
    // write in a failure line ("final", "cancel-flush").
    void flush(const char* why);
    std::int64_t processed() const { return processed_; }
    // Finished files whose row could not be written, and the last write error in a few words.
    std::int64_t notSaved() const { return static_cast<std::int64_t>(unsaved_.size()); }
    const std::string& notSavedReason() const { return notSavedReason_; }

    // Takes the events of `events` until the stream ends or `stop` is requested, records each and
    // hands them to `onUpdates` in runs. Every way out flushes, also an exception from onUpdates,
    // which passes on. After a stop nothing more is recorded or handed on. Cancels `events` at the
    // end, which stops a scanner still feeding it.
    Outcome consume(ScanEventChannel& events, std::stop_token stop, const UpdateSink& onUpdates);

    // One scan recorded on a thread of its own, which also makes what it records: reading the
    // folder's stored rows for the cache and starting the scanner never hold up the caller.
    class Job {
    public:
        // What the job records: `recorder` consumes `events`, which `scanner` (may be null) feeds.
        struct Start {
            std::unique_ptr<ScanRecorder> recorder;
            std::shared_ptr<ScanEventChannel> events;
            std::unique_ptr<Scanner> scanner;
        };
        // Runs first on the job's thread; told by `stop` when the job was stopped meanwhile.
        using Begin = std::function<Start(std::stop_token stop)>;
        using EndSink = std::function<void(const Outcome& outcome)>;

        // Starts a thread that runs `begin`, then the recorder over its stream. The scanner is
        // released on that thread once the recording is over, so that only the job waits for its
        // workers. onUpdates and onEnd run on that thread, onEnd last, after every write; a `begin`
        // that throws (logged in `log`) ends the job as failed.
        Job(KestruneSupport::DebugLog& log, Begin begin, UpdateSink onUpdates, EndSink onEnd);
        // Stops and waits.
        ~Job();
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        // Cancels the stream, which tells its scanner at once; the recording ends at its next event
        // (at once while it waits), writing what is pending. A job still beginning cancels its
        // stream as soon as it has one.
        void stop();
        // Returns once the thread has ended, onEnd included.
        void wait();

    private:
        void run(std::stop_token stop, const Begin& begin, const UpdateSink& onUpdates, const EndSink& onEnd);

        KestruneSupport::DebugLog& log_;
        std::mutex mutex_;
        std::shared_ptr<ScanEventChannel> events_; // once begun
        std::jthread thread_;
    };

private:
    void place(Track& track);
    // False when the write failed (logged, and its reason kept).
    bool write(const std::vector<Track>& tracks, const char* why);
    void writePending(const char* why);
    void handOn();

    PersistenceController* store_;
    KestruneSupport::DebugLog& log_;
    BatchSink onBatch_;
    std::unordered_map<std::string, KestruneSupport::UUID> knownIDsByPath_;
    std::unordered_set<FileFingerprint> cachedFiles_;
    std::vector<Track> pendingWrites_;
    std::vector<Track> pendingHandOff_;
    std::int64_t processed_ = 0;
    std::unordered_set<std::string> unsaved_; // paths
    std::string notSavedReason_;
};

} // namespace KestruneCore
