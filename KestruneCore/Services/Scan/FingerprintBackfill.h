#pragma once

#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/UUID.h"

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace KestruneCore {

class DebugLog;
class PersistenceController;

// What one run of the fingerprint job did, counted per track, for the message at its end.
struct FingerprintBackfillSummary {
    int total = 0;        // tracks it set out to print
    int printed = 0;      // printed and stored
    int unreadable = 0;   // could not be decoded to their end
    int noPrint = 0;      // decoded, but gave no print (silence, or too short to print)
    int notStored = 0;    // printed, but the print could not be stored
    bool stopped = false; // ended before the last track
    // Why the job did not run at all (no library, its tracks could not be read); plain words.
    std::optional<std::string> notStarted;
};

// Gives stored tracks the acoustic fingerprint that scans made while fingerprinting was off could
// not: every track of the chosen folders without a print of the current configuration (none, or one
// of another version) and without a failure reason is decoded whole and printed exactly as the scan
// prints (ChromaprintFingerprinter::printFile), then stored. Runs on a thread of its own, one track
// after the other; each track's outcome is logged, none stops the job.
class FingerprintBackfill {
public:
    // After each track: (tracks done, tracks to do, the track with its new print when one was made,
    // also when storing it failed). Called on the job's thread.
    using ProgressSink = std::function<void(int done, int total, std::optional<Track> printed)>;
    // Once, after the last track or the stop, with what the run did; on the job's thread.
    using Summary = FingerprintBackfillSummary;
    using FinishSink = std::function<void(const Summary&)>;

    // The stored tracks of these folders that need a print. They come from the store, so folders that
    // are not listed are printed too. Unreadable prints count as none (logged); tracks that cannot be
    // read throw, after a log line.
    static std::vector<Track> tracksToPrint(PersistenceController& store, const std::vector<UUID>& sourceIDs,
                                            DebugLog& log);

    // Starts printing `todo`. `store` and `log` outlive the job.
    FingerprintBackfill(PersistenceController& store, DebugLog& log, std::vector<Track> todo,
                        ProgressSink onProgress, FinishSink onFinished);
    // Stops and waits.
    ~FingerprintBackfill();
    FingerprintBackfill(const FingerprintBackfill&) = delete;
    FingerprintBackfill& operator=(const FingerprintBackfill&) = delete;

    // Gives up the track in hand and ends before the next.
    void stop();
    // Returns once the thread has ended, the finish sink included.
    void wait();

private:
    std::jthread thread_;
};

} // namespace KestruneCore
