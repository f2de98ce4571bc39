// Start-up: a library database of 100,000 tracks on disk (every file present) opened by the library
// model until the track table is ready (its rows read and landed), sorted by title; then until its tracks
// have been re-graded and checked against the devices (startup_graded_ms) and its files checked
// (startup_files_checked_ms), and until both (startup_complete_ms). Then loads 100,000 synthetic tracks into
// the model and the table and times a sidebar filter, one search keystroke and a re-sort. Prints one JSON
// line; the start-up's CPU time counts every thread. For the one-core figures, pin it to one core:
//   taskset -c 2 build/bench/library_view [track count]
// LIBRARY_VIEW_BENCH_DIR=folder keeps the start-up's library there and uses it again on later runs.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <QApplication>
#include <QEventLoop>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/TrackTableModel.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/KeyValueStore.h"
#include "bench/BenchSupport.h"

using namespace KestruneCore;

namespace {

double rssMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

template <class F> double timeMS(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<Track> syntheticTracks(std::size_t count) {
    static const char* words[] = {"night", "drive",   "deep",   "house", "warm",   "up",   "sunrise",
                                  "echo",  "groove",  "velvet", "city",  "lights", "bass", "line",
                                  "dream", "machine", "soul",   "fire",  "Über",   "Café", "señal",
                                  "blue",  "hour",    "storm",  "river", "gold",   "dust"};
    static const char* genres[] = {"House",       "Techno", "deep house", "Ambient",
                                   "Drum & Bass", "80s",    "",           "Disco"};
    std::mt19937 rng(42);
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    const std::vector<KestruneSupport::UUID> sources = {KestruneSupport::UUID::random(),
                                                        KestruneSupport::UUID::random()};
    std::vector<Track> tracks;
    tracks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Track t;
        t.id = KestruneSupport::UUID::random();
        t.sourceID = sources[i % 2];
        t.fingerprint.absolutePath = fmt::format("/music/{}/{} {}/{:06} {} {}.mp3", i % 7, word(),
                                                 (i / 100) % 1000, i, word(), word());
        t.fingerprint.size = 5'000'000 + static_cast<std::int64_t>(rng() % 5'000'000);
        t.fingerprint.mtime =
            KestruneSupport::Date::fromMilliseconds(1'700'000'000'000 + static_cast<long long>(i));
        t.codec = kAllAudioCodecs[rng() % 9];
        t.sampleRate = (rng() % 4 == 0) ? 48000 : 44100;
        t.bitDepth = (rng() % 3 == 0) ? std::optional<std::int64_t>(24) : std::nullopt;
        t.declaredBitrateKbps = 128 + static_cast<std::int64_t>(rng() % 200);
        t.duration = 120.0 + (rng() % 400);
        t.tags.title = word() + " " + word();
        t.tags.artist = word() + " " + word();
        t.tags.album = word();
        t.tags.genre = std::string(genres[rng() % std::size(genres)]);
        t.spectralCutoffHz = 14000 + static_cast<std::int64_t>(rng() % 8000);
        t.bpm = 90.0 + (rng() % 800) / 10.0;
        t.key = MusicalKey(static_cast<std::int64_t>(rng() % 12),
                           rng() % 2 ? MusicalMode::major : MusicalMode::minor);
        t.loudnessLUFS = -14.0 + (rng() % 100) / 10.0;
        t.grade = kAllQualityGrades[rng() % 6];
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// A finished track has a beat grid; the stored one is as long as the benchmarks of the store use.
void addBeats(Track& t) {
    const double step = 60.0 / t.bpm.value_or(120.0);
    for (int b = 0; b < 16; ++b)
        t.beats.push_back(0.1 + b * step);
    t.beatOneSeconds = 0.1;
}

struct Startup {
    double ms = 0, cpuMS = 0, rssMB = 0, checkedMS = 0, settledMS = 0, completeMS = 0;
    std::size_t rows = 0;
};

// Writes the synthetic tracks as files under `folder` and as one source's rows into a new library,
// then opens it as the program does at start-up: the model restores its folder and lists the stored
// tracks, the table builds its keys and sorts them by title.
Startup startup(const std::filesystem::path& folder, std::size_t count) {
    const auto music = folder / "music";
    const auto databasePath = folder / "library.sqlite";
    const bool made = std::filesystem::exists(databasePath);
    std::filesystem::create_directories(music);
    auto bookmarks = makeBookmarkStoreFolders(folder / "bookmarks.json");
    if (!made) {
        const auto entry = bookmarks->add(music.string(), SourceKind::source);
        std::vector<Track> tracks = syntheticTracks(count);
        PersistenceController store(databasePath);
        store.upsertSource(Source{entry.id, entry.displayName, entry.bookmarkData, entry.addedAt,
                                  std::nullopt, SourceKind::source});
        std::vector<Track> batch;
        for (auto& t : tracks) {
            t.sourceID = entry.id;
            // Album folders of a dozen tracks, as music is kept.
            const std::size_t i = static_cast<std::size_t>(&t - tracks.data());
            t.fingerprint.absolutePath = (music / fmt::format("{}/Album {:05}", i % 7, i / 12) /
                                          std::filesystem::path(t.fingerprint.absolutePath).filename())
                                             .string();
            std::filesystem::create_directories(
                std::filesystem::path(t.fingerprint.absolutePath).parent_path());
            const int fd = ::open(t.fingerprint.absolutePath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
            addBeats(t);
            batch.push_back(std::move(t));
            if (batch.size() == 500) {
                store.upsertTracks(batch);
                batch.clear();
            }
        }
        store.upsertTracks(batch);
    }
    malloc_trim(0);

    KestruneSupport::InMemoryKeyValueStore settings;
    KestruneSupport::DebugLog::Options options;
    options.directory = folder / "logs";
    options.echoToStandardOutput = false;
    KestruneSupport::DebugLog log(options);
    LibraryViewModel::Environment env;
    env.settings = &settings;
    env.log = &log;
    env.bookmarks = bookmarks;
    env.databasePath = databasePath;
    env.openDatabase = [databasePath] { return std::make_unique<PersistenceController>(databasePath); };

    // Tearing the model down is no part of starting up.
    Startup result;
    const double cpu = VelmoraBench::cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    LibraryViewModel model(env);
    TrackTableModel table(model);
    table.setSortOrder({{TrackTableModel::name, true}});
    QObject::connect(&model, &LibraryViewModel::tracksChanged, &table, &TrackTableModel::rebuildKeys);
    QObject::connect(&model, &LibraryViewModel::gradesChanged, &table, &TrackTableModel::updateGrades);
    model.restoreSources();
    // The stored tracks are read off the GUI thread; the table is ready once they have landed.
    QEventLoop listing;
    QObject::connect(&model, &LibraryViewModel::tracksChanged, &listing, [&] {
        if (!model.pendingListing())
            listing.quit();
    });
    if (model.pendingListing())
        listing.exec();
    result.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result.cpuMS = (VelmoraBench::cpuSeconds() - cpu) * 1000.0;
    result.rows = table.rows().size();
    result.rssMB = rssMB();
    // The files are checked once the table shows; until then a file gone since the scan is listed. The
    // tracks are re-graded and checked against the devices then too; start-up is complete when both
    // have landed.
    auto sinceStart = [&start] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    QEventLoop finishing;
    bool checked = false, settled = model.isListingSettled();
    auto landed = [&](bool& flag, double& ms) {
        flag = true;
        ms = sinceStart();
        if (checked && settled)
            finishing.quit();
    };
    QObject::connect(&model, &LibraryViewModel::listedFilesChecked, &finishing,
                     [&] { landed(checked, result.checkedMS); });
    QObject::connect(&model, &LibraryViewModel::listingSettled, &finishing,
                     [&] { landed(settled, result.settledMS); });
    finishing.exec();
    result.completeMS = sinceStart();
    if (table.rows().size() != result.rows)
        std::fprintf(stderr, "the table lost rows after start-up: %zu of %zu\n", table.rows().size(),
                     result.rows);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;
    const char* kept = std::getenv("LIBRARY_VIEW_BENCH_DIR");
    const auto folder = kept ? std::filesystem::path(kept)
                             : KestruneSupport::privateTemporaryDirectory() /
                                   fmt::format("library_view_bench-{}", ::getpid());
    const Startup started = startup(folder, count);
    std::error_code removed;
    if (!kept)
        std::filesystem::remove_all(folder, removed);
    malloc_trim(0);

    KestruneSupport::InMemoryKeyValueStore settings;
    KestruneSupport::DebugLog::Options options;
    options.directory = KestruneSupport::privateTemporaryDirectory() / "library_view_bench";
    options.echoToStandardOutput = false;
    KestruneSupport::DebugLog log(options);
    LibraryViewModel::Environment env;
    env.settings = &settings;
    env.log = &log;
    LibraryViewModel model(env);
    TrackTableModel table(model);

    std::vector<Track> tracks = syntheticTracks(count);
    const double loadMS = timeMS([&] {
        model.setTracks(std::move(tracks));
        table.rebuildKeys();
    });
    const double rss = rssMB();

    const double filterMS = timeMS([&] {
        model.setFilter(TrackFilter::forGrade(QualityGrade::good));
        table.refresh();
    });
    model.setFilter(TrackFilter::all());
    table.refresh();
    // The first keystroke makes the search keys; then one keystroke on top of it, as typing goes.
    const double firstSearchMS = timeMS([&] {
        model.setSearchText("s");
        table.refresh();
    });
    const double searchMS = timeMS([&] {
        model.setSearchText("so");
        table.refresh();
    });
    model.setSearchText("");
    table.refresh();
    const double sortMS = timeMS([&] { table.sortByColumn(TrackTableModel::name); });

    std::printf(
        "%s\n",
        fmt::format(
            R"({{"tracks":{},"startup_ms":{:.1f},"startup_cpu_ms":{:.1f},"startup_files_checked_ms":{:.1f},)"
            R"("startup_graded_ms":{:.1f},"startup_complete_ms":{:.1f},)"
            R"("startup_rows":{},"startup_rss_mb":{:.1f},"load_ms":{:.1f},)"
            R"("filter_ms":{:.1f},"first_search_ms":{:.1f},"search_ms":{:.1f},"sort_ms":{:.1f},"rss_mb":{:.1f}}})",
            count, started.ms, started.cpuMS, started.checkedMS, started.settledMS, started.completeMS,
            started.rows, started.rssMB, loadMS, filterMS, firstSearchMS, searchMS, sortMS, rss)
            .c_str());
    return 0;
}
