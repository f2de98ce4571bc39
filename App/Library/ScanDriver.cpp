/*
 * Runs one folder scan at a time and turns its events into window updates. scan() retires the
 * session under way, opens a numbered one and gives its job three callbacks: begin() sends off the
 * stored listing, plans the scan and starts the scanner; collect() folds each run of recorded
 * events into a single update; the last one handles endings without an end event. post() queues
 * updates to the driver's own thread, where the session number decides whether they still count.
 * Retired sessions are kept until their jobs have been waited for, because those jobs hold raw
 * pointers to the driver and to their session.
 */
#include "App/Library/ScanDriver.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include <QMetaObject>
#include <QPointer>

#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/DebugLog.h"

using namespace KestruneCore;

namespace {
using Clock = std::chrono::steady_clock;
double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
} // namespace

// pending and endsScan are left out because collect() sets them only together with phase or
// pendingUpdate, which are tested here.
bool ScanDriver::Update::empty() const {
    return placements.empty() && !phase && !pendingUpdate && !speed && !logURL && !recomputeCompatibility;
}

// One scan. The counters are the recording thread's alone; the job is declared last, so that it has
// ended before anything it uses goes.
struct ScanDriver::Session {
    quint64 number = 0;
    KestruneSupport::UUID sourceID;
    int processed = 0;
    int fingerprinted = 0;
    std::optional<int> total;
    Clock::time_point startedAt;
    Clock::time_point lastProgressAt;
    std::unique_ptr<ScanRecorder::Job> job;
};

std::unique_ptr<ScanDriver> ScanDriver::makeStandard(const std::filesystem::path& logsDirectory) {
    std::shared_ptr<ScanLogger> logger =
        logsDirectory.empty() ? std::make_shared<ScanLogger>(KestruneSupport::kAppID)
                              : std::make_shared<ScanLogger>(KestruneSupport::kAppID, logsDirectory);
    // This callback and logURL below share one logger, so the file reported at the end of a scan
    // is the one its scanner logged to.
    StartScanner start = [logger](const Request& request) {
        StartedScan started;
        started.scanner =
            Scanner::makeDefault(logger, request.gradingSettings, Scanner::recommendedWorkerCount());
        started.events =
            started.scanner->scan(request.source.path, request.source.id, request.cache, request.forceRescan);
        return started;
    };
    // The latest scan's log; before this launch's first scan, the newest one an earlier launch left.
    CurrentLogURL logURL = [logger]() -> std::optional<std::string> {
        if (auto url = logger->currentLogURL())
            return url->string();
        if (auto url = logger->latestLogOnDisk())
            return url->string();
        return std::nullopt;
    };
    // Analysed tracks go to the web service in the recorder's hand-overs (every 250 and at every
    // way out of a scan); the context maps them at once and sends on its own worker.
    ScanRecorder::BatchSink report = [](std::vector<Track> tracks) {
        TelemetryContext::shared().reportScanBatch(tracks);
    };
    return std::make_unique<ScanDriver>(std::move(start), std::move(report), std::move(logURL));
}

ScanDriver::ScanDriver(StartScanner startScanner, ScanRecorder::BatchSink reportBatch,
                       CurrentLogURL currentLogURL)
    : startScanner_(std::move(startScanner)), reportBatch_(std::move(reportBatch)),
      currentLogURL_(std::move(currentLogURL)) {}

std::optional<std::string> ScanDriver::lastLogURL() const {
    return currentLogURL_ ? currentLogURL_() : std::nullopt;
}

// Asks every job to stop before waiting for the first, so that they wind down side by side. The
// wait can't be dropped: the jobs call begin(), collect() and post() on this object from their own
// threads.
ScanDriver::~ScanDriver() {
    if (session_)
        retired_.push_back(std::move(session_));
    for (auto& s : retired_)
        s->job->stop();
    for (auto& s : retired_)
        s->job->wait();
}

// A scan that ends by itself stays in session_ until the next scan() or cancelScan(), so its
// source is still reported after its end.
std::optional<KestruneSupport::UUID> ScanDriver::activeSourceID() const {
    if (!session_)
        return std::nullopt;
    return session_->sourceID;
}

// Retires the scan under way without waiting for it, so the old job may still be writing while the
// new one starts.
void ScanDriver::scan(Scan scan) {
    cancelScan();
    KestruneSupport::DebugLog& log = scan.log ? *scan.log : KestruneSupport::DebugLog::shared();
    auto session = std::make_shared<Session>();
    session->number = nextNumber_++;
    session->sourceID = scan.source.id;
    // The callbacks take a raw pointer because the session owns the job: a shared pointer held by
    // the job would keep both alive in a circle. Number and source are set before the job exists,
    // since its thread may read them at once.
    Session* s = session.get();
    session->job = std::make_unique<ScanRecorder::Job>(
        log,
        [this, s, scan = std::move(scan), &log](std::stop_token stop) { return begin(*s, scan, log, stop); },
        [this, s](std::vector<ScanEvent> events) { collect(*s, std::move(events)); },
        [this, s](const ScanRecorder::Outcome& outcome) {
            // A scan that ended without its end event still shows what it wrote.
            if (outcome.ending != ScanRecorder::Ending::completed &&
                outcome.ending != ScanRecorder::Ending::cancelled) {
                Update update;
                update.recomputeCompatibility = true;
                post(s->number, std::move(update));
            }
        });
    // The job may post before this line runs. Its updates are queued, so with scan() called on the
    // driver's thread they are checked only after it returns, when session_ is set.
    session_ = std::move(session);
}

// A folder of 50,000 tracks takes seconds to read and to look at: none of it happens on the GUI
// thread. The listing goes out before the scanner starts, so the scan's rows always find it.
ScanRecorder::Job::Start ScanDriver::begin(Session& s, const Scan& scan, KestruneSupport::DebugLog& log,
                                           const std::stop_token& stop) {
    if (scan.listing && scan.store) {
        auto listing = std::make_shared<FolderListing>(
            readFolderListing(*scan.store, scan.source.id, *scan.listing, true));
        QPointer<ScanDriver> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, listing] {
                if (self)
                    emit self->listed(listing);
            },
            Qt::QueuedConnection);
    }
    ScanRecorder::Plan plan =
        ScanRecorder::plan(scan.store, scan.source.id, scan.forceRescan, log, scan.source.path);
    ScanRecorder::Job::Start start;
    // The recorder is built from the plan first, because the plan's cache is moved out into the
    // scanner's request just below.
    start.recorder = std::make_unique<ScanRecorder>(scan.store, log, plan, reportBatch_);
    StartedScan started;
    // A stop asked for during the listing or the plan keeps the scanner from being started; the
    // scan then takes the cancelled path below.
    if (startScanner_ && !stop.stop_requested())
        started = startScanner_(
            Request{scan.source, scan.forceRescan, scan.gradingSettings, std::move(plan.cache)});
    if (!started.events) {
        // Nothing can scan: the scan ends at once as cancelled rather than hanging.
        started.events = std::make_shared<ScanEventChannel>();
        started.events->send(ScanEvents::Cancelled{});
        started.events->finish();
    }
    start.events = std::move(started.events);
    start.scanner = std::move(started.scanner);
    // The clock starts after the listing and the plan, so the time they take doesn't lower the
    // files per second.
    s.startedAt = s.lastProgressAt = Clock::now();
    return start;
}

// Returns at once. With session_ empty, updates of this scan that are still queued, its own
// cancelled phase included, are dropped when their turn comes.
void ScanDriver::cancelScan() {
    if (!session_)
        return;
    session_->job->stop();
    retired_.push_back(std::move(session_));
    session_.reset();
}

// Blocks the calling thread. The current session is kept, so updates queued during the wait are
// still delivered afterwards; the retired ones can go, as their jobs have ended.
void ScanDriver::awaitCurrentScan() {
    if (session_)
        session_->job->wait();
    for (auto& s : retired_)
        s->job->wait();
    retired_.clear();
}

// Hands an update to the GUI thread; it reaches the window only while its scan is the current one.
void ScanDriver::post(quint64 number, Update update) {
    if (update.empty())
        return;
    QPointer<ScanDriver> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, number, update = std::move(update)] {
            // The number is compared on delivery, not on posting: a scan can be cancelled or
            // replaced while its update waits in the queue.
            if (self && self->session_ && self->session_->number == number)
                emit self->updated(update);
        },
        Qt::QueuedConnection);
}

// On the recording thread: one run of recorded events becomes one update.
void ScanDriver::collect(Session& s, std::vector<ScanEvent> events) {
    Update update;
    auto progressIfStale = [&] {
        const auto now = Clock::now();
        // Lets progress through once the interval has passed, or when the last file is done, so
        // that the final count isn't held back by the throttle.
        if (!(secondsBetween(s.lastProgressAt, now) >= kProgressInterval ||
              (s.total && s.processed == *s.total)))
            return;
        s.lastProgressAt = now;
        update.phase = ScanPhase::scanning(s.processed, s.total);
        update.pending = std::max(s.fingerprinted - s.processed, 0);
        const double elapsed = secondsBetween(s.startedAt, now);
        // Speed is left unset during the first half second and before the first file. After that,
        // 40 of 100 files in 2 seconds give 20 files per second and 60 / 20 = 3 seconds left;
        // without a total there is a rate but no time left.
        if (elapsed > 0.5 && s.processed >= 1) {
            const double rate = s.processed / elapsed;
            std::optional<double> eta;
            if (s.total && rate > 0)
                eta = std::max(*s.total - s.processed, 0) / rate;
            update.speed = std::make_pair(rate, eta);
        }
    };
    auto endOfScan = [&](ScanPhase phase) {
        update.phase = std::move(phase);
        update.endsScan = true;
        update.pending = 0;
        if (currentLogURL_)
            update.logURL = currentLogURL_();
        update.recomputeCompatibility = true;
    };
    // Runs outside the throttle, so the count goes out even when progress doesn't. With 12
    // fingerprinted and 9 processed it is 3. The floor of 0 covers files that are processed
    // without having been fingerprinted, which would make the difference negative.
    auto countPending = [&] {
        update.pending = std::max(s.fingerprinted - s.processed, 0);
        update.pendingUpdate = update.pending;
    };

    for (ScanEvent& event : events) {
        if (auto* e = std::get_if<ScanEvents::Discovered>(&event)) {
            if (e->totalEstimate)
                s.total = static_cast<int>(*e->totalEstimate);
            else
                s.total.reset();
            update.phase = ScanPhase::scanning(s.processed, s.total);
            update.pending = std::max(s.fingerprinted - s.processed, 0);
        } else if (auto* e = std::get_if<ScanEvents::FileFingerprinted>(&event)) {
            ++s.fingerprinted;
            countPending();
            progressIfStale();
            update.placements.push_back({std::move(e->track), false});
        } else if (auto* e = std::get_if<ScanEvents::FileFinished>(&event)) {
            ++s.processed;
            countPending();
            progressIfStale();
            update.placements.push_back({std::move(e->track), true});
        } else if (std::holds_alternative<ScanEvents::FileFailed>(event)) {
            ++s.processed;
            progressIfStale();
        } else if (auto* e = std::get_if<ScanEvents::Completed>(&event)) {
            const double fps =
                e->summary.elapsedSeconds > 0 ? e->summary.totalFiles / e->summary.elapsedSeconds : 0.0;
            endOfScan(ScanPhase::completed(e->summary));
            // Replaces any running rate from the same batch with the average of the whole scan,
            // and leaves no time remaining. An elapsed time of 0 gives a rate of 0 instead of a
            // division by zero.
            update.speed = std::make_pair(fps, std::optional<double>());
        } else if (std::holds_alternative<ScanEvents::Cancelled>(event)) {
            endOfScan(ScanPhase::cancelled());
        }
    }
    post(s.number, std::move(update));
}
