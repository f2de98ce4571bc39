#include "App/Library/LibraryViewModel.h"

#include <QMetaObject>
#include <QPointer>

#include <fmt/format.h>

#include "KestruneCore/Services/Scan/FingerprintBackfill.h"

using namespace KestruneCore;

void LibraryViewModel::awaitFingerprintJobs() {
    for (auto& job : fingerprintJobs_)
        job->wait();
    fingerprintJobs_.clear();
}

void LibraryViewModel::computeFingerprintsForAllTracks(
    std::optional<std::set<UUID>> limit, std::function<void(int, int)> onProgress,
    std::function<void(const FingerprintBackfillSummary&)> onFinished) {
    logLVM("computeFingerprintsForAllTracks begin",
           {{"scope", limit ? fmt::format("{} sources", limit->size()) : std::string("all")},
            {"library_tracks", std::to_string(tracks_.size())}});
    const auto notStarted = [&onFinished](std::string reason) {
        FingerprintBackfillSummary summary;
        summary.notStarted = std::move(reason);
        if (onFinished)
            onFinished(summary);
    };
    if (!store_->persistence()) {
        logLVM("computeFingerprintsForAllTracks: no persistence, abort");
        notStarted("the library is unavailable");
        return;
    }
    std::vector<UUID> ids;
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
    if (todo.empty()) {
        if (onProgress)
            onProgress(0, 0);
        if (onFinished)
            onFinished(FingerprintBackfillSummary{});
        return;
    }

    QPointer<LibraryViewModel> self(this);
    auto progress = [self, onProgress = std::move(onProgress)](int done, int total,
                                                               std::optional<Track> printed) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, done, total, printed = std::move(printed), onProgress] {
                if (!self)
                    return;
                // The listed track follows its new print.
                if (printed) {
                    const auto& list = self->tracks();
                    for (std::size_t k = 0; k < list.size(); ++k) {
                        if (list[k].id == printed->id) {
                            Track copy = list[k];
                            copy.audioFingerprint = printed->audioFingerprint;
                            self->replaceTrackAt(k, std::move(copy));
                            self->publishTracks();
                            break;
                        }
                    }
                }
                if (onProgress)
                    onProgress(done, total);
            },
            Qt::QueuedConnection);
    };
    auto finished = [self, onFinished = std::move(onFinished)](const FingerprintBackfillSummary& summary) {
        if (!onFinished)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, onFinished, summary] {
                if (self)
                    onFinished(summary);
            },
            Qt::QueuedConnection);
    };
    fingerprintJobs_.push_back(std::make_unique<FingerprintBackfill>(
        *store_->persistence(), *env_.log, std::move(todo), std::move(progress), std::move(finished)));
}
