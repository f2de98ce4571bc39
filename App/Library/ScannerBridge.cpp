/*
 * Builds a scan driver on top of the core's scanner and translates between their event types. For
 * each scan makeDriver()'s start callback starts the scanner, opens a second channel for the
 * driver and leaves both to a relay thread, which pulls an event, converts it and sends it on
 * until either side ends. A separate helper probes a single file for its container kind.
 */
#include "App/Library/ScannerBridge.h"

#include <mutex>
#include <thread>
#include <variant>

#include "App/Library/LibraryViewModel.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneCore/Support/AppIdentity.h"

using namespace KestruneCore;

namespace ScannerBridge {

namespace {

// Narrows the core's counts to the int fields used on the driver's side, grade by grade for the
// graded files.
ScanSummaryInfo convert(const ScanSummary& s) {
    ScanSummaryInfo out;
    out.totalFiles = static_cast<int>(s.totalFiles);
    for (const auto& [g, n] : s.graded)
        out.graded[g] = static_cast<int>(n);
    out.failed = static_cast<int>(s.failed);
    out.elapsedSeconds = s.elapsedSeconds;
    return out;
}

// Moves the track out of the event, so the event must not be used afterwards. An event kind
// without a counterpart gives nullopt, which the relay skips without ending the stream.
std::optional<ScanDriverEvent> convert(ScanEvent&& event) {
    ScanDriverEvent out;
    using K = ScanDriverEvent::Kind;
    if (auto* e = std::get_if<ScanEvents::Discovered>(&event)) {
        out.kind = K::discovered;
        if (e->totalEstimate)
            out.totalEstimate = static_cast<int>(*e->totalEstimate);
    } else if (auto* e = std::get_if<ScanEvents::FileFingerprinted>(&event)) {
        out.kind = K::fileFingerprinted;
        out.track = std::move(e->track);
    } else if (auto* e = std::get_if<ScanEvents::FileFinished>(&event)) {
        out.kind = K::fileFinished;
        out.track = std::move(e->track);
    } else if (std::holds_alternative<ScanEvents::FileFailed>(event)) {
        out.kind = K::fileFailed;
    } else if (auto* e = std::get_if<ScanEvents::Completed>(&event)) {
        out.kind = K::completed;
        out.summary = convert(e->summary);
    } else if (std::holds_alternative<ScanEvents::Cancelled>(event)) {
        out.kind = K::cancelled;
    } else {
        return std::nullopt;
    }
    return out;
}

// Runs one relay thread per scan that turns the scanner's events into the driver's, owns the
// scanner, and stops it when the driver stops listening. Joined when the driver goes.
class Relays {
public:
    // Joining doesn't ask the threads to stop: each ends only when its scanner's stream ends or
    // its listener goes. The lock can be held meanwhile, as the relay threads never take it.
    ~Relays() {
        std::lock_guard lock(mutex_);
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }
    void start(std::unique_ptr<Scanner> scanner, std::shared_ptr<KestruneCore::ScanEventChannel> from,
               std::shared_ptr<::ScanDriverChannel> to) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back([scanner = std::move(scanner), from, to]() mutable {
            // Passed to next(), so that a thread waiting for the scanner's next event also wakes
            // when the driver stops listening.
            const std::stop_token listenerGone = to->stopToken();
            while (auto event = from->next(listenerGone)) {
                if (auto converted = convert(std::move(*event)))
                    if (!to->send(std::move(*converted)))
                        break;
            }
            // The order matters. Cancelling first tells the scanner to stop if the loop was left
            // early, finishing then lets the driver see the end of its stream, and only after that
            // does the thread wait for the workers, so the driver isn't held up by them.
            from->cancel();
            to->finish();
            scanner.reset(); // waits for the scanner's workers
        });
    }

private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

} // namespace

std::unique_ptr<ScanDriver> makeDriver(LibraryViewModel& library,
                                       const std::filesystem::path& logsDirectory) {
    std::shared_ptr<ScanLogger> logger = logsDirectory.empty()
                                             ? std::make_shared<ScanLogger>(kAppID)
                                             : std::make_shared<ScanLogger>(kAppID, logsDirectory);
    // Owned by the start callback, so the relays live as long as the driver keeps that callback.
    auto relays = std::make_shared<Relays>();
    ScanDriver::StartScanner start = [logger, relays](const ScanDriver::Request& request) {
        auto scanner =
            Scanner::makeDefault(logger, request.gradingSettings, Scanner::recommendedWorkerCount());
        // The scan is started before the scanner is moved into the relay, which keeps it alive
        // while its events are being read.
        auto from = scanner->scan(request.source.path, request.source.id, request.cache, request.forceRescan);
        auto to = std::make_shared<::ScanDriverChannel>();
        relays->start(std::move(scanner), std::move(from), to);
        return to;
    };
    ScanDriver::CurrentLogURL logURL = [logger]() -> std::optional<std::string> {
        if (auto url = logger->currentLogURL())
            return url->string();
        return std::nullopt;
    };
    // Telemetry's scan batches plug in as the driver's report function with their client.
    return std::make_unique<ScanDriver>(library, std::move(start), ScanDriver::ReportBatch{},
                                        std::move(logURL));
}

std::optional<ContainerKind> probeContainer(const std::string& path) {
    return ContainerProber::probe(path).kind;
}

} // namespace ScannerBridge
