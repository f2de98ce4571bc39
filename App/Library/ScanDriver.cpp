#include "App/Library/ScanDriver.h"

#include <chrono>

#include <QMetaObject>
#include <QPointer>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"

using namespace KestruneCore;

namespace {
using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
} // namespace

struct ScanDriver::Session {
    quint64 number = 0;
    SourceItem source;
    bool forceRescan = false;
    // A duplicate-finder scan fills the database only; the library tab's list stays as it is.
    bool affectsTrackList = true;
    std::shared_ptr<ScanDriverChannel> channel;
    std::unordered_map<FileFingerprint, Track> scannerCache;
    std::unordered_map<std::string, UUID> knownIDsByPath;
    PersistenceController* persistence = nullptr;
    DebugLog* log = nullptr;
    std::stop_source stop;
    std::thread worker;
    // GUI side: where each id and path sits in the list.
    std::unordered_map<UUID, std::size_t> indexByID;
    std::unordered_map<std::string, std::size_t> indexByPath;

    void join() {
        if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
            worker.join();
    }
};

struct ScanDriver::GuiOps {
    struct Placement {
        Track track;
        bool idFirst = false; // finished tracks look for their id first, then their path
    };
    std::vector<Placement> placements;
    std::optional<ScanPhase> phase;
    bool clearKind = false;
    int pending = 0;
    std::optional<int> pendingUpdate; // the count of files still being analysed, at every change
    std::optional<std::pair<double, std::optional<double>>> speed;
    std::optional<std::optional<std::string>> logURL;
    bool recomputeCompatibility = false;
    bool ended = false;

    bool empty() const {
        return placements.empty() && !phase && !pendingUpdate && !speed && !logURL &&
               !recomputeCompatibility && !ended;
    }
};

ScanDriver::ScanDriver(LibraryViewModel& library, StartScanner startScanner, ReportBatch reportBatch,
                       CurrentLogURL currentLogURL)
    : library_(library), startScanner_(std::move(startScanner)), reportBatch_(std::move(reportBatch)),
      currentLogURL_(std::move(currentLogURL)) {}

ScanDriver::~ScanDriver() {
    if (session_) {
        session_->stop.request_stop();
        retired_.push_back(std::move(session_));
    }
    for (auto& s : retired_)
        s->join();
}

std::optional<UUID> ScanDriver::activeSourceID() const {
    if (!session_)
        return std::nullopt;
    return session_->source.id;
}

void ScanDriver::scan(const SourceItem& source, bool forceRescan) {
    library_.log().log(
        "LVM", "scan begin",
        {{"source_id", source.id.uuidString()},
         {"source_name", source.displayName},
         {"source_url", source.path},
         {"source_kind", toString(source.kind)},
         {"forceRescan", forceRescan ? "true" : "false"},
         {"fingerprintEnabled", library_.gradingSettings().fingerprintEnabled ? "true" : "false"}});
    cancelScan();

    auto session = std::make_shared<Session>();
    session->number = nextNumber_++;
    session->source = source;
    session->forceRescan = forceRescan;
    session->affectsTrackList = source.kind != SourceKind::duplicateSource;
    session->persistence = library_.persistence();
    session->log = &library_.log();

    if (session->affectsTrackList) {
        library_.setListedSourceID(source.id);
        if (forceRescan) {
            library_.setTracks({});
            library_.recomputeCompatibilityCache();
        } else {
            library_.loadCachedTracks(source.id);
        }
    }
    library_.setScanState(ScanPhase::scanning(0, std::nullopt), source.kind, 0);

    // The stored rows give every known path its id, also on a forced rescan and also for a row whose
    // analysis never finished, so that an unchanged file keeps its id; only a normal scan lets the
    // scanner reuse the finished rows' analysis.
    std::unordered_map<FileFingerprint, Track> stored;
    if (session->persistence) {
        try {
            stored = session->persistence->cacheMap(source.id, &session->knownIDsByPath);
        } catch (const std::exception&) {
        }
    }
    if (session->affectsTrackList) {
        const auto& tracks = library_.tracks();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            session->knownIDsByPath.emplace(tracks[i].fingerprint.absolutePath, tracks[i].id);
            session->indexByID[tracks[i].id] = i;
            session->indexByPath[tracks[i].fingerprint.absolutePath] = i;
        }
    }
    if (!forceRescan)
        session->scannerCache = std::move(stored);

    Request request{source, forceRescan, library_.gradingSettings(), session->scannerCache};
    session->channel = startScanner_ ? startScanner_(request) : nullptr;
    if (!session->channel) {
        // Nothing can scan: the scan ends at once as cancelled rather than hanging.
        session->channel = std::make_shared<ScanDriverChannel>();
        ScanDriverEvent cancelled;
        cancelled.kind = ScanDriverEvent::Kind::cancelled;
        session->channel->send(std::move(cancelled));
        session->channel->finish();
    }
    session_ = session;
    session->worker = std::thread([this, session] { workerMain(session); });
}

void ScanDriver::cancelScan() {
    if (!session_)
        return;
    library_.log().log("LVM", "cancelScan: user requested cancel");
    session_->stop.request_stop();
    session_->channel->cancel();
    retired_.push_back(std::move(session_));
    session_.reset();
    library_.setScanState(ScanPhase::cancelled(), std::nullopt, 0);
}

void ScanDriver::awaitCurrentScan() {
    if (session_)
        session_->join();
    for (auto& s : retired_)
        s->join();
    retired_.clear();
}

// The in-memory half of a scan step, on the GUI thread.
void ScanDriver::apply(quint64 number, GuiOps ops) {
    const bool current = session_ && session_->number == number;
    if (current) {
        Session& s = *session_;
        if (!ops.placements.empty() && s.affectsTrackList) {
            for (auto& p : ops.placements) {
                const std::string path = p.track.fingerprint.absolutePath;
                const std::size_t count = library_.tracks().size();
                bool placed = false;
                if (p.idFirst) {
                    auto it = s.indexByID.find(p.track.id);
                    if (it != s.indexByID.end() && it->second < count) {
                        library_.replaceTrackAt(it->second, std::move(p.track));
                        placed = true;
                    }
                }
                if (!placed) {
                    auto it = s.indexByPath.find(path);
                    if (it != s.indexByPath.end() && it->second < count) {
                        s.indexByID[p.track.id] = it->second;
                        library_.replaceTrackAt(it->second, std::move(p.track));
                        placed = true;
                    }
                }
                if (!placed) {
                    s.indexByID[p.track.id] = count;
                    s.indexByPath[path] = count;
                    library_.appendTrack(std::move(p.track));
                }
            }
            library_.publishTracks();
        }
        if (ops.phase) {
            std::optional<SourceKind> kind =
                ops.clearKind ? std::nullopt : std::optional<SourceKind>(s.source.kind);
            library_.setScanState(*ops.phase, kind, ops.pending);
        } else if (ops.pendingUpdate) {
            library_.setPendingAnalysisCount(*ops.pendingUpdate);
        }
        if (ops.speed)
            library_.setScanSpeed(ops.speed->first, ops.speed->second);
        if (ops.logURL)
            library_.setLastScanLogURL(*ops.logURL);
        if (ops.recomputeCompatibility)
            library_.recomputeCompatibilityCache();
    }
    if (ops.ended)
        emit scanEnded(number);
}

void ScanDriver::workerMain(std::shared_ptr<Session> session) {
    Session& s = *session;
    const std::stop_token stop = s.stop.get_token();
    QPointer<ScanDriver> self(this);
    GuiOps ops;
    auto post = [&] {
        if (ops.empty())
            return;
        GuiOps batch = std::move(ops);
        ops = GuiOps{};
        const quint64 number = s.number;
        QMetaObject::invokeMethod(
            this,
            [self, number, batch = std::move(batch)]() mutable {
                if (self)
                    self->apply(number, std::move(batch));
            },
            Qt::QueuedConnection);
    };

    std::vector<Track> pendingWrites;
    pendingWrites.reserve(kDatabaseBatch);
    std::vector<Track> telemetryBuffer;
    int processed = 0;
    int fingerprinted = 0;
    std::optional<int> total;
    const auto startedAt = Clock::now();
    auto lastProgressAt = startedAt;

    auto store = [&](const std::vector<Track>& rows, const char* what) {
        if (!s.persistence)
            return;
        try {
            s.persistence->upsertTracks(rows);
        } catch (const std::exception& e) {
            s.log->log("persistence", fmt::format("upsertTracks({}) failed: {}", what, e.what()));
        }
    };
    auto write = [&](std::vector<Track>& batch, const char* what) {
        if (batch.empty())
            return;
        std::vector<Track> out;
        out.swap(batch);
        batch.reserve(kDatabaseBatch);
        store(out, what);
    };
    auto handOver = [&] {
        if (telemetryBuffer.empty())
            return;
        std::vector<Track> batch;
        batch.swap(telemetryBuffer);
        if (reportBatch_)
            reportBatch_(std::move(batch));
    };
    auto progressIfStale = [&] {
        const auto now = Clock::now();
        if (!(secondsBetween(lastProgressAt, now) >= kProgressInterval || (total && processed == *total)))
            return;
        lastProgressAt = now;
        ops.phase = ScanPhase::scanning(processed, total);
        ops.pending = std::max(fingerprinted - processed, 0);
        const double elapsed = secondsBetween(startedAt, now);
        if (elapsed > 0.5 && processed >= 1) {
            const double rate = processed / elapsed;
            std::optional<double> eta;
            if (total && rate > 0)
                eta = std::max(*total - processed, 0) / rate;
            ops.speed = std::make_pair(rate, eta);
        }
    };
    auto place = [&](Track track) {
        const std::string& path = track.fingerprint.absolutePath;
        auto it = s.knownIDsByPath.find(path);
        if (it != s.knownIDsByPath.end())
            track = track.withID(it->second);
        else
            s.knownIDsByPath.emplace(path, track.id);
        return track;
    };
    auto endOfScan = [&] {
        if (currentLogURL_)
            ops.logURL = currentLogURL_();
        write(pendingWrites, "final");
        handOver();
        ops.recomputeCompatibility = true;
    };

    bool sawEnd = false;
    for (;;) {
        std::optional<ScanDriverEvent> event = s.channel->tryNext();
        if (!event) {
            post();
            event = s.channel->next(stop);
            if (!event)
                break;
        }
        if (stop.stop_requested())
            break;
        switch (event->kind) {
        case ScanDriverEvent::Kind::discovered:
            total = event->totalEstimate;
            ops.phase = ScanPhase::scanning(processed, total);
            ops.pending = std::max(fingerprinted - processed, 0);
            break;
        case ScanDriverEvent::Kind::fileFingerprinted: {
            Track placed = place(std::move(event->track));
            ++fingerprinted;
            ops.pending = std::max(fingerprinted - processed, 0);
            ops.pendingUpdate = ops.pending;
            progressIfStale();
            // Stored at once so the file is in the library even if the scan stops before it finishes.
            // A new file's early row carries no grade yet, which keeps it out of the next scan's cache.
            store({placed}, "fingerprinted");
            ops.placements.push_back({std::move(placed), false});
            break;
        }
        case ScanDriverEvent::Kind::fileFinished: {
            Track placed = place(std::move(event->track));
            ++processed;
            ops.pending = std::max(fingerprinted - processed, 0);
            ops.pendingUpdate = ops.pending;
            progressIfStale();
            const bool fromCache = s.scannerCache.contains(placed.fingerprint);
            pendingWrites.push_back(placed);
            if (pendingWrites.size() >= kDatabaseBatch)
                write(pendingWrites, "batch");
            if (!fromCache) {
                telemetryBuffer.push_back(placed);
                if (telemetryBuffer.size() >= kTelemetryBatch)
                    handOver();
            }
            ops.placements.push_back({std::move(placed), true});
            break;
        }
        case ScanDriverEvent::Kind::fileFailed:
            ++processed;
            progressIfStale();
            break;
        case ScanDriverEvent::Kind::completed: {
            ops.phase = ScanPhase::completed(event->summary);
            ops.clearKind = true;
            ops.pending = 0;
            const double fps = event->summary.elapsedSeconds > 0
                                   ? event->summary.totalFiles / event->summary.elapsedSeconds
                                   : 0.0;
            ops.speed = std::make_pair(fps, std::optional<double>());
            endOfScan();
            sawEnd = true;
            break;
        }
        case ScanDriverEvent::Kind::cancelled:
            ops.phase = ScanPhase::cancelled();
            ops.clearKind = true;
            ops.pending = 0;
            endOfScan();
            sawEnd = true;
            break;
        }
        if (ops.placements.size() >= 256)
            post();
    }

    // Every way out flushes what is still pending, so a cancelled scan keeps what it analysed.
    if (!sawEnd || !pendingWrites.empty() || !telemetryBuffer.empty()) {
        const bool cancelled = stop.stop_requested();
        write(pendingWrites, cancelled ? "cancel-flush" : "final");
        handOver();
        ops.recomputeCompatibility = true;
        if (cancelled)
            s.log->log("LVM",
                       fmt::format("scan loop: cancelled \u2014 flushed {} processed, stopping", processed));
    }
    s.channel->cancel();
    if (stop.stop_requested())
        ops.placements.clear();
    ops.ended = true;
    post();
}
