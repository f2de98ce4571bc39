// Fills a library database with N tracks of one duplicate folder, each with a synthetic fingerprint
// the length of a four-minute track, 10% of them second copies of another track, then times the
// Duplicates tab's refresh (its screen shown, the list model attached) while a GUI-thread timer
// measures the longest stall of the event loop, up to 300 ms after the refresh (the list's deferred
// layout and paint). Prints one JSON line: refresh_ms (wall) and refresh_cpu_ms (every
// thread's CPU time); max_gui_stall_ms, the event loop's longest gap, and max_gui_busy_ms, the GUI
// thread's own CPU time within its busiest gap (on a loaded machine a gap can be longer than the work
// in it: the thread waited for a core); rss_mb, the peak resident size with SQLite's mapping, and
// anon_mb / file_mb, the peaks of its private and file-backed parts, sampled every 2 ms; steps_ms, the
// time of each step of the refresh as the job and the model log it (the last ones are the GUI
// thread's: publish_ms swaps the result in, show_ms shows the list on the event loop's next turn).
// With DUPLICATES_BENCH_STEPS set, the memory as it goes, the refresh's log lines, and the busiest
// gaps with the events the GUI thread handled in each (receiver, event type, its CPU time).
//   build/bench/duplicates_refresh [track count]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <fmt/format.h>

#include "App/Duplicates/DuplicateFinderTab.h"
#include "App/Duplicates/DuplicateFinderViewModel.h"
#include "App/Library/LibraryViewModel.h"
#include "App/Shell/MainWindow.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/KeyValueStore.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The peak resident size of the process (since the last reset of the peak).
double peakRSSMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// One field of /proc/self/status in MB: RssAnon is the private memory, RssFile the mapped files
// (SQLite's mapping of the database and the program's libraries).
double statusMB(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = field;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) / 1024.0;
    return 0;
}

double anonymousMB() {
    return statusMB("RssAnon:");
}

double threadCPUms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double processCPUms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// About 2,000 hashes, as a 240-second print has; a copy keeps 95% of its original's hashes.
Fingerprint syntheticPrint(std::mt19937& rng) {
    Fingerprint f;
    f.hashes.resize(2000);
    for (auto& h : f.hashes)
        h = static_cast<std::uint32_t>(rng());
    f.sampleRateHz = 11025;
    f.durationSeconds = 240;
    f.analyzerVersion = AnalyzerVersions::fingerprint;
    return f;
}

// With DUPLICATES_BENCH_STEPS set, each event the GUI thread handles during the refresh, its receiver
// and the thread's CPU time in it, so that the busiest gaps can say what ran in them.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    struct Handled {
        Clock::time_point at;
        double cpu;
        int depth;
        std::string what;
    };
    std::vector<Handled> handled;
    bool recording = false;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!recording || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const auto at = Clock::now();
        const double cpu = threadCPUms();
        // Said before the event: a single-shot timer's receiver is gone after it.
        const std::string what =
            fmt::format("{} ({}) event {}", receiver->metaObject()->className(),
                        receiver->objectName().toStdString(), static_cast<int>(event->type()));
        ++depth_;
        const bool result = QApplication::notify(receiver, event);
        --depth_;
        const double took = threadCPUms() - cpu;
        if ((took >= 0.1 && depth_ < 4) || depth_ == 0)
            handled.push_back({at, took, depth_, what});
        return result;
    }

private:
    int depth_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    TimedApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 20'000;

    const fs::path dir =
        KestruneSupport::privateTemporaryDirectory() / fmt::format("duplicates_refresh_bench_{}", ::getpid());
    fs::create_directories(dir / "music");
    KestruneSupport::InMemoryKeyValueStore settings;
    KestruneSupport::DebugLog::Options options;
    options.directory = dir / "logs";
    options.echoToStandardOutput = false;
    KestruneSupport::DebugLog log(options);
    LibraryViewModel::Environment env;
    env.settings = &settings;
    env.log = &log;
    env.bookmarks = makeBookmarkStoreFolders(dir / "bookmarks.json");
    const fs::path database = dir / "library.sqlite";
    env.openDatabase = [database] { return std::make_unique<PersistenceController>(database); };
    LibraryViewModel library(env);
    QCoreApplication::processEvents(); // the start-up restore of folders, before one is added
    library.addFolder((dir / "music").string(), SourceKind::duplicateSource);
    const KestruneSupport::UUID source = library.duplicateFinderSources().front().id;

    std::mt19937 rng(7);
    const std::size_t copies = count / 10;
    std::vector<Fingerprint> originals;
    std::vector<Track> batch;
    for (std::size_t i = 0; i < count; ++i) {
        Track t;
        t.id = KestruneSupport::UUID::random();
        t.sourceID = source;
        t.fingerprint.absolutePath = fmt::format("{}/music/{:03}/track {:06}.mp3", dir.string(), i % 500, i);
        t.fingerprint.size = 8'000'000 + static_cast<std::int64_t>(rng() % 4'000'000);
        t.fingerprint.mtime =
            KestruneSupport::Date::fromMilliseconds(1'700'000'000'000 + static_cast<long long>(i));
        t.codec = i % 3 == 0 ? AudioCodec::flac : AudioCodec::mp3;
        t.declaredBitrateKbps = t.codec == AudioCodec::mp3 ? std::optional<std::int64_t>(320) : std::nullopt;
        t.sampleRate = 44100;
        t.duration = 240;
        t.grade = QualityGrade::good;
        t.tags.artist = fmt::format("Artist {}", i % 2000);
        t.tags.title = fmt::format("Title {}", i);
        if (i < count - copies) {
            t.audioFingerprint = syntheticPrint(rng);
            if (originals.size() < copies)
                originals.push_back(*t.audioFingerprint);
        } else {
            Fingerprint copy = originals[i - (count - copies)];
            for (std::size_t k = 0; k < copy.hashes.size(); k += 20)
                copy.hashes[k] = static_cast<std::uint32_t>(rng());
            t.audioFingerprint = std::move(copy);
        }
        batch.push_back(std::move(t));
        if (batch.size() == 1000) {
            library.store().persistence()->upsertTracks(batch);
            batch.clear();
        }
    }
    library.store().persistence()->upsertTracks(batch);

    DuplicateFinderViewModel vm(appContextOf(library), library);
    DuplicateFinderContent content(vm, library, library.desktop());
    content.resize(1200, 800);
    content.show();

    // The window's own first layout and font loading are not the refresh's: they happen first.
    const auto warm = Clock::now();
    while (ms(Clock::now() - warm) < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    // The peak is the refresh's alone, not that of filling the database: the memory the filling
    // freed goes back to the system first.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    if (std::getenv("DUPLICATES_BENCH_STEPS"))
        fmt::print(stderr,
                   "resident before the refresh: {:.1f} MB, private {:.1f} MB, file-backed {:.1f} MB\n",
                   peakRSSMB(), anonymousMB(), statusMB("RssFile:"));

    // The event loop's longest gap between two ticks of a 5 ms timer, during the refresh, and the
    // GUI thread's own CPU time in its busiest gap.
    double maxStall = 0;
    double maxBusy = 0;
    struct Gap {
        double at, wall, cpu;
    };
    std::vector<Gap> gaps;
    auto start = Clock::now();
    auto last = Clock::now();
    double lastCPU = threadCPUms();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double cpu = threadCPUms();
        maxStall = std::max(maxStall, ms(now - last));
        maxBusy = std::max(maxBusy, cpu - lastCPU);
        gaps.push_back({ms(last - start), ms(now - last), cpu - lastCPU});
        last = Clock::now();
        lastCPU = threadCPUms();
    });
    // The private and file-backed peaks, sampled on a thread of their own so that a busy GUI thread
    // cannot miss them.
    std::atomic<bool> sampling{true};
    double peakAnonymous = anonymousMB();
    double peakFile = statusMB("RssFile:");
    const bool steps = std::getenv("DUPLICATES_BENCH_STEPS") != nullptr;
    std::thread sampler([&] {
        for (int tick = 0; sampling.load(); ++tick) {
            if (steps && tick % 100 == 0)
                fmt::print(stderr, "{:.0f} ms: private {:.1f} MB, file-backed {:.1f} MB\n",
                           ms(Clock::now() - start), anonymousMB(), statusMB("RssFile:"));
            peakAnonymous = std::max(peakAnonymous, anonymousMB());
            peakFile = std::max(peakFile, statusMB("RssFile:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ticker.start();
    app.recording = steps;
    const double cpuStart = processCPUms();
    start = Clock::now();
    if (steps) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        fmt::print(stderr, "refresh starts at {:.3f} s of the day (UTC)\n",
                   std::fmod(std::chrono::duration<double>(wall).count(), 86400.0));
    }
    last = start;
    lastCPU = threadCPUms();
    vm.refresh();
    vm.awaitIdle();
    const double refreshMS = ms(Clock::now() - start);
    const double refreshCPU = processCPUms() - cpuStart;
    // What the publication leaves to the event loop (the list's deferred layout and paint) stalls it too.
    QEventLoop settle;
    QTimer::singleShot(300, &settle, &QEventLoop::quit);
    settle.exec();
    // The last gap, up to the end of the publication.
    maxStall = std::max(maxStall, ms(Clock::now() - last));
    maxBusy = std::max(maxBusy, threadCPUms() - lastCPU);
    gaps.push_back({ms(last - start), ms(Clock::now() - last), threadCPUms() - lastCPU});
    ticker.stop();
    app.recording = false;
    if (steps) {
        std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.wall > b.wall; });
        for (std::size_t i = 0; i < std::min<std::size_t>(gaps.size(), 3); ++i)
            fmt::print(stderr, "longest gap at {:.1f} ms: {:.1f} ms, GUI CPU {:.1f} ms\n", gaps[i].at,
                       gaps[i].wall, gaps[i].cpu);
        std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.cpu > b.cpu; });
        for (std::size_t i = 0; i < std::min<std::size_t>(gaps.size(), 4); ++i) {
            fmt::print(stderr, "gap at {:.1f} ms: {:.1f} ms, GUI CPU {:.1f} ms\n", gaps[i].at, gaps[i].wall,
                       gaps[i].cpu);
            std::size_t small = 0;
            double smallCPU = 0;
            for (const auto& h : app.handled) {
                const double at = ms(h.at - start);
                if (at < gaps[i].at - 0.05 || at >= gaps[i].at + gaps[i].wall)
                    continue;
                if (h.cpu < 0.1) {
                    ++small;
                    smallCPU += h.cpu;
                    continue;
                }
                fmt::print(stderr, "  {:{}}{:.1f} ms at +{:.1f}: {}\n", "", 2 * h.depth, h.cpu,
                           at - gaps[i].at, h.what);
            }
            fmt::print(stderr, "  and {} events under 0.1 ms, {:.1f} ms in all\n", small, smallCPU);
        }
    }
    sampling = false;
    sampler.join();

    // The job's and the model's "duplicates.timing" lines time the refresh's steps:
    // "[duplicates.timing] ... | count_ms=12.3 ...".
    std::string stepTimes;
    {
        std::ifstream lines(log.fileURL());
        for (std::string line; std::getline(lines, line);) {
            if (steps && (line.find("[duplicates]") != std::string::npos ||
                          line.find("[duplicates.timing]") != std::string::npos))
                fmt::print(stderr, "{}\n", line);
            const auto bar = line.find(" | ");
            if (line.find("[duplicates.timing] ") == std::string::npos || bar == std::string::npos)
                continue;
            std::istringstream fields(line.substr(bar + 3));
            for (std::string field; fields >> field;)
                if (const auto eq = field.find('='); eq != std::string::npos)
                    stepTimes += fmt::format(R"({}"{}":{})", stepTimes.empty() ? "" : ",",
                                             field.substr(0, eq), field.substr(eq + 1));
        }
    }
    fmt::print("{}\n",
               fmt::format(R"({{"tracks":{},"groups":{},"collisions":{},"refresh_ms":{:.1f},)"
                           R"("refresh_cpu_ms":{:.1f},"max_gui_stall_ms":{:.1f},"max_gui_busy_ms":{:.1f},)"
                           R"("rss_mb":{:.1f},"anon_mb":{:.1f},"file_mb":{:.1f},"steps_ms":{{{}}}}})",
                           count, vm.acousticGroups().size(), vm.nameCollisions().size(), refreshMS,
                           refreshCPU, maxStall, maxBusy, peakRSSMB(), std::max(peakAnonymous, anonymousMB()),
                           peakFile, stepTimes)
                   .c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return vm.phase().kind == DuplicateFinderViewModel::Phase::Kind::ready ? 0 : 1;
}
