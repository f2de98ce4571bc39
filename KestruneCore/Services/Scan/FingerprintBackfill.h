#pragma once

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/UUID.h"

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace KestruneCore {

class DebugLog;
class PersistenceController;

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
    // Once, after the last track or the stop; on the job's thread.
    using FinishSink = std::function<void()>;

    // The stored tracks of these folders that need a print. They come from the store, so folders that
    // are not listed are printed too. Unreadable prints count as none; unreadable tracks give nothing
    // to do; both are logged.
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
