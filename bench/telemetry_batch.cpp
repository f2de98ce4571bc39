// Scan-batch reporting as a long scan drives it: the launch sequence, then N synthetic analysed
// tracks handed over 250 at a time, each hand-over sent before the next arrives (a scan finishes
// 250 tracks far more slowly than one request takes).
//   telemetry_batch --base URL [--ca FILE] N
// cpu_s is the process's CPU time for reporting: making the synthetic tracks is left out.
// Serve it with: scripts/telemetry-test-server --dir DIR --accept-all
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneCore/Services/Telemetry/TelemetryEventMapper.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
using Clock = std::chrono::steady_clock;

namespace {

// main fills each batch up to this size and the last one takes the remainder, so N = 600 is handed
// over as 250, 250 and 100.
constexpr std::size_t kHandOver = 250;
constexpr std::size_t kHashesPerTrack = 1800; // about four minutes of audio

// Counts the scan-batch requests on their way to the real transport.
class CountingTransport : public HttpTransport {
public:
    // inner must not be null: perform calls through it without a check.
    explicit CountingTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
    HttpResult perform(const HttpRequest& request) override {
        // Matching on the end of the URL lets the registration and other requests pass uncounted.
        // The count goes up before the request is performed, so a request that fails is counted
        // too.
        if (request.url.ends_with("/scans/batch"))
            ++chunks;
        return inner_->perform(request);
    }
    // Atomic because requests are performed on the context's worker while main reads the total.
    std::atomic<std::size_t> chunks = 0;

private:
    std::shared_ptr<HttpTransport> inner_;
};

// The visible fields depend on i alone, while the hashes take kHashesPerTrack draws from rng. With
// a fixed seed the tracks are therefore repeatable, provided they are made in the same order.
Track syntheticTrack(std::mt19937& rng, std::size_t i) {
    Track t;
    t.fingerprint.absolutePath = fmt::format("/music/crate {}/{:05} Artist - Title.flac", i % 40, i);
    t.tags.title = fmt::format("Title {}", i);
    t.tags.artist = fmt::format("Artist {}", i % 997);
    t.tags.album = "Album";
    t.duration = 180.0 + static_cast<double>(i % 120);
    t.bpm = 120.0 + static_cast<double>(i % 40) / 3.0;
    // Both values cycle with i: i = 7 gives key number 7 in minor, and i = 12 wraps to 0 in major.
    t.key = MusicalKey(static_cast<std::int64_t>(i % 12), i % 2 ? MusicalMode::minor : MusicalMode::major);
    t.codec = AudioCodec::flac;
    t.sampleRate = 44100;
    t.bitDepth = 16;
    t.channels = 2;
    t.loudnessLUFS = -9.5;
    t.truePeakDBTP = -0.3;
    t.grade = QualityGrade::excellent;
    Fingerprint fp;
    fp.hashes.resize(kHashesPerTrack);
    for (auto& h : fp.hashes)
        h = static_cast<std::uint32_t>(rng());
    t.audioFingerprint = std::move(fp);
    return t;
}

double threadCPUSeconds() {
    // The clock of the calling thread, so that timing the track making does not pick up work done
    // by other threads.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpuSeconds() {
    // User plus system time of all threads, the sending worker included. The microsecond sums may
    // pass one million; as doubles they simply carry over, so 0.7 s + 0.6 s gives 1.3 s.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    std::string base, ca;
    std::size_t count = 0;
    // An argument that is not an option followed by its value is read as N. Text without leading
    // digits parses as 0, which the check below turns into the usage message.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--base") && i + 1 < argc)
            base = argv[++i];
        else if (!std::strcmp(argv[i], "--ca") && i + 1 < argc)
            ca = argv[++i];
        else
            count = static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10));
    }
    if (base.empty() || count == 0) {
        std::fprintf(stderr, "usage: telemetry_batch --base URL [--ca FILE] N\n");
        return 2;
    }
    const auto folder = KestruneSupport::privateTemporaryDirectory();
    KestruneSupport::DebugLog debugLog(KestruneSupport::DebugLog::Options{folder / "logs", {}, false});
    // The context gets plain pointers to the store and the debug log, so both are declared before
    // it and are destroyed after it.
    KestruneSupport::InMemoryKeyValueStore store;
    // Held by its concrete type, so that the chunk count can still be read once the context shares
    // the transport.
    auto transport = std::make_shared<CountingTransport>(
        std::make_shared<CurlHttpTransport>(CurlHttpTransport::Options{ca, nullptr}));
    auto log = std::make_shared<RecordingTelemetryLogSink>();
    TelemetryContext::Options options;
    options.baseURL = base;
    options.store = &store;
    options.transport = transport;
    options.log = log;
    options.identityFile = folder / "install_id";
    options.debugLog = &debugLog;
    TelemetryContext context(std::move(options));
    context.runLaunchSequence();
    if (!context.state().didRegister()) {
        for (const auto& m : log->messages())
            std::fprintf(stderr, "%s\n", m.c_str());
        std::fprintf(stderr, "telemetry_batch: the registration failed\n");
        return 1;
    }

    // One full chunk written on its own, to time the encoder alone.
    std::mt19937 rng(11);
    // The chunk draws from the same generator as the reported tracks, so changing its size also
    // changes the hashes sent later.
    ScanBatchRequest chunk{context.identity().id, {}};
    // The mapper's result is dereferenced unchecked, so syntheticTrack has to keep making tracks
    // that map to an event.
    for (std::size_t i = 0; i < 500; ++i)
        chunk.scans.push_back(
            *TelemetryEventMapper::event(syntheticTrack(rng, i), KestruneSupport::Date::now()));
    const int rounds = 20;
    auto start = Clock::now();
    // Summing the sizes uses every encoded result; divided by the rounds, the sum gives the size
    // of one chunk.
    std::size_t bytes = 0;
    for (int r = 0; r < rounds; ++r)
        bytes += encodeMessage(chunk).size();
    const double encodeMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    // Gives the 500 events back before reporting starts, so that they do not add to the memory in
    // use while the peak may still rise.
    chunk.scans.clear();
    chunk.scans.shrink_to_fit();

    const double cpuBefore = cpuSeconds();
    const auto wallStart = Clock::now();
    double handOverSeconds = 0;
    double makingTracks = 0; // the scanner's part, not reporting
    std::vector<Track> batch;
    for (std::size_t done = 0; done < count;) {
        batch.clear();
        // Tracks are made on this thread, so its own clock gives the exact share to subtract from
        // the process time at the end.
        const double m0 = threadCPUSeconds();
        for (; batch.size() < kHandOver && done < count; ++done)
            batch.push_back(syntheticTrack(rng, done));
        makingTracks += threadCPUSeconds() - m0;
        // Covers the mapping and queueing on this thread; the wait for the request comes after the
        // reading is taken and counts only towards wall.
        const auto t0 = Clock::now();
        context.reportScanBatch(batch); // maps at once, sends on the worker
        handOverSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        context.waitUntilIdle();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    // Track making is taken out of the CPU figure but stays in the wall time, so the two do not
    // cover the same work.
    const double cpu = cpuSeconds() - cpuBefore - makingTracks;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Adds up the server's answers from the log lines. The 9 is the length of "accepted=", and
    // parsing stops at the first character that is not a digit, so "accepted=250" adds 250.
    std::size_t accepted = 0;
    for (const auto& m : log->messages())
        if (m.starts_with("scan batch sent"))
            accepted +=
                static_cast<std::size_t>(std::strtoull(m.c_str() + m.find("accepted=") + 9, nullptr, 10));
    std::printf(
        "%s\n",
        fmt::format(
            "{{\"events\":{},\"chunks\":{},\"map_us_per_track\":{:.2f},\"encode_ms_per_chunk\":{:.3f},"
            "\"wall_s\":{:.3f},\"peak_rss_mb\":{:.1f},\"cpu_s\":{:.3f},\"accepted\":{},"
            "\"chunk_bytes\":{}}}",
            count, transport->chunks.load(), handOverSeconds * 1e6 / static_cast<double>(count), encodeMs,
            wall, static_cast<double>(u.ru_maxrss) / 1024.0, cpu, accepted, bytes / rounds)
            .c_str());
    // Stops the context while the store, log and debug log it uses still exist.
    context.shutdown();
    return 0;
}
