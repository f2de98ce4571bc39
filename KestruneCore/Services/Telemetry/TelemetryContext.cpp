/*
 * Builds the telemetry client from its options and runs its blocking calls on one background
 * thread. Without an accepted service address there is no client, and the launch and scan methods
 * return without doing anything. Callers put jobs in a queue guarded by mutex_; a worker, started
 * with the first job, runs them one at a time in order until shutdown. The process-wide instance
 * is made at the first call of shared(), so configureShared has to come before it.
 */
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"

#include <cstdlib>
#include <optional>

#include "KestruneCore/Services/Telemetry/TelemetryEventMapper.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"

#ifndef VELMORA_WEB_SERVICE_URL
#define VELMORA_WEB_SERVICE_URL ""
#endif

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// Local statics are created at first use, so this and sharedOptions work even when called from
// another static initialiser.
std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}

std::optional<TelemetryContext::Options>& sharedOptions() {
    static std::optional<TelemetryContext::Options> options;
    return options;
}

// "de_DE.UTF-8@euro" -> "de_DE"; the POSIX locale has its own identifier.
std::string environmentLocale() {
    // The first variable with a non-empty value decides: LC_ALL=C with LANG=de_DE.UTF-8 gives
    // en_US_POSIX.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v)
            continue;
        std::string s(v);
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX" || s.empty())
            return "en_US_POSIX";
        return s;
    }
    return "en_US_POSIX";
}

fs::path identityFileFor(const TelemetryContext::Options& options) {
    if (!options.identityFile.empty())
        return options.identityFile;
    try {
        return InstallIdentity::defaultStoreURL();
    } catch (const std::exception&) {
        return KestruneSupport::privateTemporaryDirectory() / "install_id";
    }
}

} // namespace

std::string TelemetryContext::builtInBaseURL() {
    return VELMORA_WEB_SERVICE_URL;
}

std::string TelemetryContext::resolveBaseURL(const std::string& option,
                                             const KestruneSupport::KeyValueStore& store) {
    if (!option.empty())
        return option;
    if (auto setting = store.string(kBaseURLKey); setting && !setting->empty())
        return *setting;
    return builtInBaseURL();
}

void TelemetryContext::configureShared(Options options) {
    std::lock_guard lock(sharedMutex());
    sharedOptions() = std::move(options);
}

TelemetryContext& TelemetryContext::shared() {
    // Initialised once even when several threads arrive together. The instance is never deleted,
    // so its destructor does not stop the worker at exit; that takes a call of shutdown.
    static TelemetryContext* instance = [] {
        Options options;
        {
            std::lock_guard lock(sharedMutex());
            if (sharedOptions())
                options = *sharedOptions();
        }
        if (!options.store)
            options.store =
                new KestruneSupport::InMemoryKeyValueStore; // lives as long as the context: for ever
        return new TelemetryContext(std::move(options));
    }();
    return *instance;
}

// options.store must not be null here: it is dereferenced for state_, and only shared() fills in a
// missing one.
TelemetryContext::TelemetryContext(Options options)
    : abort_(std::make_shared<std::atomic<bool>>(false)),
      identity_(identityFileFor(options),
                options.appVersion.empty() ? std::string(KestruneSupport::kAppVersion) : options.appVersion,
                options.systemFiles),
      state_(*options.store) {
    KestruneSupport::DebugLog& debugLog =
        options.debugLog ? *options.debugLog : KestruneSupport::DebugLog::shared();
    if (identity_.storeError)
        debugLog.log("telemetry", "install id could not be stored; the next launch makes a new one",
                     {{"error", *identity_.storeError}});
    // The transport made here gets abort_, the flag that shutdown sets; one passed in through the
    // options does not.
    transport_ =
        options.transport
            ? std::move(options.transport)
            : std::make_shared<CurlHttpTransport>(CurlHttpTransport::Options{options.caFile, abort_});
    if (options.baseURL.empty()) {
        debugLog.log("telemetry", "web service not configured \u2014 nothing is sent");
        return;
    }
    if (!options.log)
        options.log = std::make_shared<JournalTelemetryLogSink>();
    // A refused address leaves client_ null, the same state as no address at all.
    try {
        client_ = std::make_unique<TelemetryClient>(
            options.baseURL, identity_, state_, transport_, std::move(options.log),
            options.locale.empty() ? environmentLocale() : options.locale, options.clock);
    } catch (const std::invalid_argument&) {
        debugLog.log(
            "telemetry",
            "web service address refused: it must be an absolute https address \u2014 nothing is sent",
            {{"address", options.baseURL}});
    }
}

TelemetryContext::~TelemetryContext() {
    shutdown();
}

void TelemetryContext::runLaunchSequence() {
    if (!client_)
        return;
    // Registration goes first because sendHeartbeat returns early unless the install is
    // registered.
    client_->registerInstall(true);
    client_->sendHeartbeat(false);
}

void TelemetryContext::startLaunchSequence() {
    if (client_)
        enqueue([this] { runLaunchSequence(); });
}

std::vector<TelemetryScanEvent> TelemetryContext::mapBatch(const std::vector<Track>& tracks) const {
    std::vector<TelemetryScanEvent> events;
    if (tracks.empty())
        return events;
    const std::string scannedAt = TelemetryEventMapper::iso8601Z(KestruneSupport::Date::now());
    events.reserve(tracks.size());
    for (const Track& t : tracks)
        if (auto e = TelemetryEventMapper::event(t, scannedAt))
            events.push_back(std::move(*e));
    return events;
}

void TelemetryContext::reportScanBatch(const std::vector<Track>& tracks) {
    if (!client_)
        return;
    // Mapped on the calling thread, so the queued job owns its events and does not refer to
    // `tracks`.
    auto events = mapBatch(tracks);
    if (events.empty())
        return;
    enqueue([this, events = std::move(events)] { client_->sendScanBatch(events); });
}

// Sends on the calling thread and blocks it, past the queue, so it may overlap with a job of the
// worker.
void TelemetryContext::reportScanBatchNow(const std::vector<Track>& tracks) {
    if (!client_)
        return;
    const auto events = mapBatch(tracks);
    if (!events.empty())
        client_->sendScanBatch(events);
}

void TelemetryContext::enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    jobs_.push_back(std::move(job));
    if (!worker_.joinable())
        worker_ = std::thread([this] { workerMain(); });
    wake_.notify_one();
}

void TelemetryContext::workerMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            break;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop; otherwise waitUntilIdle could see an empty queue and
        // return while the job is still to run.
        running_ = true;
        lock.unlock();
        job();
        lock.lock();
        running_ = false;
        if (jobs_.empty())
            idle_.notify_all();
    }
    jobs_.clear();
    running_ = false;
    idle_.notify_all();
}

void TelemetryContext::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    // Returns at shutdown too, when a job may still be running.
    idle_.wait(lock, [this] { return stopping_ || (jobs_.empty() && !running_); });
}

void TelemetryContext::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_, so the worker cannot miss the wake between testing its condition and
        // going to sleep.
        stopping_ = true;
        abort_->store(true);
        wake_.notify_all();
    }
    // Joined without the lock, which the worker needs to finish. A job that calls shutdown itself
    // skips the join, since a thread cannot join itself.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

} // namespace KestruneCore
