#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Telemetry/InstallIdentity.h"
#include "KestruneCore/Services/Telemetry/TelemetryClient.h"
#include "KestruneCore/Services/Telemetry/TelemetryState.h"
#include "KestruneSupport/KeyValueStore.h"

namespace KestruneSupport {
class DebugLog;
} // namespace KestruneSupport

namespace KestruneCore {

// The process-wide holder of the install identity, the telemetry state and the one web client.
// Without a web service address (the default build names none) there is no client: nothing is
// ever sent and one debug-log line says so. Network work runs on the context's own worker thread,
// one job after another, never on the caller's thread.
class TelemetryContext {
public:
    struct Options {
        // An absolute https address; empty for none.
        std::string baseURL;
        // Trust only this authority (the loopback test server's); empty: the system's trust store.
        std::string caFile;
        // The settings store; must outlive the context.
        KestruneSupport::KeyValueStore* store = nullptr;
        // Defaults: libcurl with `caFile`, journald, the data folder's "install_id".
        std::shared_ptr<HttpTransport> transport;
        std::shared_ptr<TelemetryLogSink> log;
        std::filesystem::path identityFile;
        InstallIdentity::SystemFiles systemFiles = InstallIdentity::SystemFiles::standard();
        std::string appVersion;
        // "en_US"; defaults to the environment's locale.
        std::string locale;
        // Defaults to the shared debug log.
        KestruneSupport::DebugLog* debugLog = nullptr;
        TelemetryClient::Clock clock;
    };

    // The settings key that may name the web service address.
    static constexpr const char* kBaseURLKey = "WebService.baseURL";
    // The address the build names (the CMake setting VELMORA_WEB_SERVICE_URL); empty by default.
    static std::string builtInBaseURL();
    // The first non-empty of: the program option, the setting, the build's address.
    static std::string resolveBaseURL(const std::string& option, const KestruneSupport::KeyValueStore& store);

    // Sets what shared() is built from; call before its first use.
    static void configureShared(Options options);
    // Built on first use, never destroyed; stop its worker with shutdown() before exit.
    static TelemetryContext& shared();

    explicit TelemetryContext(Options options);
    ~TelemetryContext();
    TelemetryContext(const TelemetryContext&) = delete;
    TelemetryContext& operator=(const TelemetryContext&) = delete;

    const InstallIdentity& identity() const { return identity_; }
    TelemetryState& state() { return state_; }
    // None without a web service address.
    TelemetryClient* client() { return client_.get(); }
    bool isConfigured() const { return client_ != nullptr; }
    // The program's one HTTP transport, with or without a web service (the release check uses it
    // too); shutdown() aborts what it has in flight.
    std::shared_ptr<HttpTransport> transport() const { return transport_; }

    // Registers (always as opted in), then sends the heartbeat when it is due. Blocks.
    void runLaunchSequence();
    // The same on the worker thread; returns at once.
    void startLaunchSequence();

    // Hands over finished tracks of a scan; safe from any thread and never waits for the network.
    // The tracks are mapped to events at once, with one scan time (those without a song
    // fingerprint are dropped), and sent on the worker as one scan batch.
    void reportScanBatch(const std::vector<Track>& tracks);
    // Maps and sends on the calling thread.
    void reportScanBatchNow(const std::vector<Track>& tracks);

    // Waits until every job handed to the worker so far has ended.
    void waitUntilIdle();
    // Aborts the request in flight, drops waiting jobs and ends the worker. Idempotent.
    void shutdown();

private:
    std::vector<TelemetryScanEvent> mapBatch(const std::vector<Track>& tracks) const;
    void enqueue(std::function<void()> job);
    void workerMain();

    std::shared_ptr<std::atomic<bool>> abort_;
    InstallIdentity identity_;
    TelemetryState state_;
    std::shared_ptr<HttpTransport> transport_;
    std::unique_ptr<TelemetryClient> client_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace KestruneCore
