/*
 * Starts, follows and stops the runs that compute fingerprints for library tracks. A start reads
 * the tracks to do from the store, hands them to a FingerprintBackfill and keeps a JobWatcher,
 * whose callback turns events into updates of the listed tracks and calls to the caller.
 * onFinished also reports a run that could not start or had nothing to do.
 */
#include "App/Library/LibraryViewModel.h"

#include <fmt/format.h>

#include "KestruneCore/Services/Scan/FingerprintBackfill.h"

using namespace KestruneCore;

namespace {

// The listed track follows its new print.
void followPrint(LibraryViewModel& library, const Track& printed) {
    // Searched by id for each print, as the list may have changed during the run; a track no
    // longer listed is passed over.
    const auto& list = library.tracks();
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (list[k].id == printed.id) {
            Track copy = list[k];
            // Just the print is taken over: the job works on tracks read before it started, so its
            // other fields may be older than the list's.
            copy.audioFingerprint = printed.audioFingerprint;
            library.replaceTrackAt(k, std::move(copy));
            library.publishTracks();
            return;
        }
    }
}

} // namespace

void LibraryViewModel::awaitFingerprintJobs() {
    for (auto& watcher : fingerprintJobs_)
        if (auto* job = watcher->job())
            job->wait();
}

void LibraryViewModel::stopFingerprintJobs() {
    // Every job is told to stop before the first wait, so they wind down side by side instead of
    // one after another.
    for (auto& watcher : fingerprintJobs_)
        if (auto* job = watcher->job())
            job->stop();
    awaitFingerprintJobs();
}

void LibraryViewModel::computeFingerprintsForAllTracks(
    std::optional<std::set<KestruneSupport::UUID>> limit, std::function<void(int, int)> onProgress,
    std::function<void(const FingerprintBackfillSummary&)> onFinished) {
    logLibrary("computeFingerprintsForAllTracks begin",
               {{"scope", limit ? fmt::format("{} sources", limit->size()) : std::string("all")},
                {"library_tracks", std::to_string(tracks_.size())}});
    // Refers to onFinished by reference, so it may be used only before onFinished is moved into
    // the watcher's callback below.
    const auto notStarted = [&onFinished](std::string reason) {
        FingerprintBackfillSummary summary;
        summary.notStarted = std::move(reason);
        if (onFinished)
            onFinished(summary);
    };
    if (!store_->persistence()) {
        logLibrary("computeFingerprintsForAllTracks: no persistence, abort");
        notStarted("the library is unavailable");
        return;
    }
    std::vector<KestruneSupport::UUID> ids;
    // No limit means every folder; an empty set gives no ids, not all of them.
    if (limit)
        ids.assign(limit->begin(), limit->end());
    else
        for (const auto& s : sources_)
            ids.push_back(s.id);

    std::vector<Track> todo;
    try {
        todo = FingerprintBackfill::tracksToPrint(*store_->persistence(), ids, *env_.log);
    } catch (const std::exception& e) {
        noteStoreError(e);
        notStarted("the library's tracks could not be read");
        return;
    }
    // Here both callbacks run before this method returns, so the caller must be ready for them.
    if (todo.empty()) {
        if (onProgress)
            onProgress(0, 0);
        if (onFinished)
            onFinished(FingerprintBackfillSummary{});
        return;
    }

    // Ended watchers are dropped at the next start; dropping one from its own callback would
    // destroy the closure being run.
    std::erase_if(fingerprintJobs_, [](const auto& watcher) { return !watcher->running(); });
    fingerprintJobs_.push_back(std::make_unique<JobWatcher<FingerprintBackfillEvent, FingerprintBackfill>>(
        FingerprintBackfill::start(*store_->persistence(), *env_.log, std::move(todo)),
        [this, onProgress = std::move(onProgress),
         onFinished = std::move(onFinished)](std::vector<FingerprintBackfillEvent> events) {
            for (FingerprintBackfillEvent& event : events) {
                if (event.kind == FingerprintBackfillEvent::Kind::finished) {
                    if (onFinished)
                        onFinished(event.summary);
                    continue;
                }
                // The list is updated first, so onProgress already finds the new print there.
                if (event.printed)
                    followPrint(*this, *event.printed);
                if (onProgress)
                    onProgress(event.done, event.total);
            }
        }));
}
