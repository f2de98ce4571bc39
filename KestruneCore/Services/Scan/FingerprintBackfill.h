#pragma once

#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/EventChannel.h"
#include "KestruneSupport/UUID.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace KestruneSupport {
class DebugLog;
} // namespace KestruneSupport

namespace KestruneCore {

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

// One step of the fingerprint job: a track done, or the end of the run.
struct FingerprintBackfillEvent {
    enum class Kind { progress, finished };
    Kind kind = Kind::progress;
    // progress: tracks done and tracks to do, and the track with its new print when one was made
    // (also when storing it failed).
    int done = 0;
    int total = 0;
    std::optional<Track> printed;
    // finished: what the run did.
    FingerprintBackfillSummary summary;
};
using FingerprintBackfillChannel = KestruneSupport::EventChannel<FingerprintBackfillEvent>;

// Gives stored tracks the acoustic fingerprint that scans made while fingerprinting was off could
// not: every track of the chosen folders without a print of the current configuration (none, or one
// of another version) and without a failure reason is decoded whole and printed exactly as the scan
// prints (ChromaprintFingerprinter::printFile), then stored. Runs on a thread of its own, one track
// after the other, sending a progress event per track and then one `finished` with the summary,
// after which the channel finishes; each track's outcome is logged, none stops the job. A stop
// gives up the track in hand and still sends the summary; a cancel of the channel stops it the same
// way.
class FingerprintBackfill {
public:
    using Summary = FingerprintBackfillSummary;

    // The stored tracks of these folders that need a print. They come from the store, so folders that
    // are not listed are printed too. Unreadable prints count as none (logged); tracks that cannot be
    // read throw, after a log line.
    static std::vector<Track> tracksToPrint(PersistenceController& store,
                                            const std::vector<KestruneSupport::UUID>& sourceIDs,
                                            KestruneSupport::DebugLog& log);

    // Starts printing `todo`. `store` and `log` outlive the job.
    static std::unique_ptr<FingerprintBackfill>
    start(PersistenceController& store, KestruneSupport::DebugLog& log, std::vector<Track> todo);
    // Stops and waits.
    ~FingerprintBackfill();
    FingerprintBackfill(const FingerprintBackfill&) = delete;
    FingerprintBackfill& operator=(const FingerprintBackfill&) = delete;

    const std::shared_ptr<FingerprintBackfillChannel>& channel() const { return events_; }
    // Gives up the track in hand and ends before the next.
    void stop() { events_->requestStop(); }
    // Returns once the thread has ended, the summary sent.
    void wait();

private:
    FingerprintBackfill() = default;

    std::shared_ptr<FingerprintBackfillChannel> events_ = std::make_shared<FingerprintBackfillChannel>();
    std::thread thread_;
};

} // namespace KestruneCore
