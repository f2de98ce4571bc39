/*
 * Probes a list of files on a detached reading thread while a detached watchdog times each read.
 * Both share one ProbeRun, whose mutex guards the progress fields and the decision of who reports
 * a file. The reader takes an index, probes without the lock and sends the outcome if its number
 * is still current. When a read exceeds the limit, the watchdog reports that file itself, raises
 * the number and starts another reader at the next file. The watchdog alone finishes the channel.
 */
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneSupport/ReadOnlyFile.h"

namespace KestruneCore {

namespace {

// Shared by the reading thread(s) and the watchdog; whichever outlives the other frees it.
struct ProbeRun {
    std::shared_ptr<ContainerProbeChannel> channel;
    ContainerProbeJob::Probe probe;
    std::chrono::milliseconds stallLimit;
    // Not modified once the threads run, so readers index it without holding the mutex.
    std::vector<FileFingerprint> files;

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;                                       // the next file to read
    std::uint64_t reader = 0;                                   // the reading thread whose outcomes count
    std::optional<std::chrono::steady_clock::time_point> since; // the current read's start
    bool done = false;
};

// Calls to `probe` can overlap, since a stuck reader may still be inside it when its replacement
// starts.
void read(std::shared_ptr<ProbeRun> run, std::uint64_t reader) {
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(run->mutex);
            if (run->reader != reader)
                return; // given up on while stuck
            if (run->next >= run->files.size() || run->channel->isCancelled()) {
                run->done = true;
                run->since.reset();
                run->changed.notify_all();
                return;
            }
            index = run->next++;
            run->since = std::chrono::steady_clock::now();
        }
        ContainerProbeOutcome outcome{run->files[index], ContainerKind::unknown, std::nullopt};
        // The lock is not held here, otherwise a hung probe would block the watchdog too.
        // Exceptions not derived from std::exception would leave the thread function and terminate
        // the program.
        try {
            outcome.kind = run->probe(outcome.file.absolutePath).value_or(ContainerKind::unknown);
        } catch (const std::exception& e) {
            outcome.failure = e.what();
        }
        std::lock_guard lock(run->mutex);
        // Check and send share one lock, so a file the watchdog has already reported cannot get a
        // second outcome from a late reader.
        if (run->reader != reader)
            return;
        run->since.reset();
        run->channel->send(std::move(outcome));
    }
}

void watch(std::shared_ptr<ProbeRun> run) {
    // A limit of 10 s is checked every 2.5 s, so a stuck read is given up on roughly 10 to 12.5 s
    // after it began; the 20 ms floor prevents a tiny limit from causing a busy loop.
    const auto tick = std::max(std::chrono::milliseconds(20), run->stallLimit / 4);
    std::unique_lock lock(run->mutex);
    while (!run->done && !run->channel->isCancelled()) {
        run->changed.wait_for(lock, tick);
        if (run->done || !run->since || std::chrono::steady_clock::now() - *run->since < run->stallLimit)
            continue;
        // The read in progress is the one before `next`.
        const FileFingerprint& stuck = run->files[run->next - 1];
        run->channel->send(
            ContainerProbeOutcome{stuck, ContainerKind::unknown,
                                  fmt::format("the file did not answer within {} seconds",
                                              std::chrono::duration<double>(run->stallLimit).count()),
                                  true});
        run->since.reset();
        // Raising the number retires the stuck reader; the fresh one continues from `next`, which
        // already points past the stuck file.
        const std::uint64_t fresh = ++run->reader;
        std::thread(read, run, fresh).detach();
    }
    lock.unlock();
    run->channel->finish();
}

} // namespace

std::shared_ptr<ContainerProbeChannel> ContainerProbeJob::start(std::vector<FileFingerprint> files,
                                                                Probe probe,
                                                                std::chrono::milliseconds stallLimit) {
    auto run = std::make_shared<ProbeRun>();
    run->channel = std::make_shared<ContainerProbeChannel>();
    run->probe = std::move(probe);
    run->stallLimit = stallLimit;
    run->files = std::move(files);
    auto channel = run->channel;
    std::thread(read, run, run->reader).detach();
    std::thread(watch, run).detach();
    return channel;
}

// The exception text becomes the outcome's `failure` when read() runs this as its probe.
std::optional<ContainerKind> ContainerProbeJob::probeFile(const std::string& path) {
    // The prober itself reads nothing it cannot; this says why, so the row can show it.
    if (auto reason = KestruneSupport::unreadableFileReason(path))
        throw std::runtime_error(*reason);
    return ContainerProber::probe(path).kind;
}

} // namespace KestruneCore
