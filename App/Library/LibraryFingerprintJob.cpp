#include "App/Library/LibraryViewModel.h"

#include <QMetaObject>
#include <QPointer>

#include <fmt/format.h>

#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"

using namespace KestruneCore;

void LibraryViewModel::awaitFingerprintJobs() {
    for (auto& t : fingerprintJobs_)
        if (t.joinable())
            t.join();
    fingerprintJobs_.clear();
}

void LibraryViewModel::computeFingerprintsForAllTracks(std::optional<std::set<UUID>> limit,
                                                       std::function<void(int, int)> onProgress,
                                                       std::function<void()> onFinished) {
    logLVM("computeFingerprintsForAllTracks begin",
           {{"scope", limit ? fmt::format("{} sources", limit->size()) : std::string("all")},
            {"library_tracks", std::to_string(tracks_.size())}});
    if (!persistence_) {
        logLVM("computeFingerprintsForAllTracks: no persistence, abort");
        if (onFinished)
            onFinished();
        return;
    }
    std::vector<UUID> ids;
    if (limit)
        ids.assign(limit->begin(), limit->end());
    else
        for (const auto& s : sources_)
            ids.push_back(s.id);

    std::unordered_map<UUID, Fingerprint> stored;
    try {
        stored = persistence_->loadFingerprints(ids);
    } catch (const std::exception&) {
    }
    // The candidates come from the database, so tracks of folders that are not listed right
    // now are fingerprinted too.
    std::vector<Track> candidates;
    try {
        candidates = persistence_->tracks(ids);
    } catch (const std::exception& e) {
        logLVM("computeFingerprintsForAllTracks: candidates unreadable", {{"error", e.what()}});
    }
    std::vector<Track> todo;
    for (auto& t : candidates)
        if (!stored.contains(t.id) && !t.failureReason)
            todo.push_back(std::move(t));
    logLVM("computeFingerprintsForAllTracks: todo", {{"candidate_pool", std::to_string(candidates.size())},
                                                     {"already_fingerprinted", std::to_string(stored.size())},
                                                     {"todo_count", std::to_string(todo.size())}});
    if (todo.empty()) {
        if (onProgress)
            onProgress(0, 0);
        if (onFinished)
            onFinished();
        return;
    }

    QPointer<LibraryViewModel> self(this);
    PersistenceController* persistence = persistence_.get();
    DebugLog* log = env_.log;
    const std::stop_token stop = fingerprintStop_.get_token();
    fingerprintJobs_.emplace_back([self, persistence, log, stop, todo = std::move(todo),
                                   onProgress = std::move(onProgress), onFinished = std::move(onFinished)]() {
        const AudioDecoder decoder(AudioDecoder::Settings::defaults());
        const ChromaprintFingerprinter fingerprinter;
        const int n = static_cast<int>(todo.size());
        for (int i = 0; i < n && !stop.stop_requested(); ++i) {
            const Track& track = todo[static_cast<std::size_t>(i)];
            const std::string& path = track.fingerprint.absolutePath;
            std::optional<Track> updated;
            try {
                const auto decoded = decoder.decodeMonoSegment(path, 11025, 60);
                log->log("LVM-compute", "decoded",
                         {{"i", std::to_string(i)},
                          {"track_id", track.id.uuidString()},
                          {"source_id", track.sourceID.uuidString()},
                          {"path", path},
                          {"samples", std::to_string(decoded.samples.size())}});
                Fingerprint fp = fingerprinter.fingerprint(decoded.samples, 11025, 1);
                log->log("LVM-compute", "fingerprinted",
                         {{"i", std::to_string(i)},
                          {"hashes", std::to_string(fp.hashes.size())},
                          {"empty", fp.isEmpty() ? "true" : "false"}});
                if (fp.isEmpty()) {
                    log->log("LVM-compute", "skip-save (fp empty)", {{"i", std::to_string(i)}});
                } else {
                    Track copy = track;
                    copy.audioFingerprint = std::move(fp);
                    try {
                        persistence->upsertTracks({copy});
                        log->log("LVM-compute", "upsert ok",
                                 {{"i", std::to_string(i)},
                                  {"track_id", track.id.uuidString()},
                                  {"source_id", track.sourceID.uuidString()}});
                    } catch (const std::exception& e) {
                        log->log("LVM-compute", "upsert FAILED",
                                 {{"i", std::to_string(i)}, {"error", e.what()}});
                    }
                    updated = std::move(copy);
                }
            } catch (const std::exception& e) {
                log->log("LVM-compute", "decode/fp FAILED",
                         {{"i", std::to_string(i)}, {"path", path}, {"error", e.what()}});
            }
            QMetaObject::invokeMethod(
                self.data(),
                [self, i, n, updated = std::move(updated), onProgress]() mutable {
                    if (!self)
                        return;
                    if (updated) {
                        const auto& list = self->tracks();
                        for (std::size_t k = 0; k < list.size(); ++k) {
                            if (list[k].id == updated->id) {
                                Track copy = list[k];
                                copy.audioFingerprint = updated->audioFingerprint;
                                self->replaceTrackAt(k, std::move(copy));
                                self->publishTracks();
                                break;
                            }
                        }
                    }
                    if (onProgress)
                        onProgress(i + 1, n);
                },
                Qt::QueuedConnection);
        }
        log->log("LVM", "computeFingerprintsForAllTracks end", {{"processed", std::to_string(n)}});
        if (onFinished)
            QMetaObject::invokeMethod(
                self.data(),
                [self, onFinished] {
                    if (self)
                        onFinished();
                },
                Qt::QueuedConnection);
    });
}
