// Loads 100,000 synthetic tracks into the library model and the track table, then times a
// sidebar filter, one search keystroke and a re-sort. Prints one JSON line.
//   build/bench/library_view [track count]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <QApplication>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"
#include "App/Library/TrackTableModel.h"
#include "KestruneCore/Support/DebugLog.h"
#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/KeyValueStore.h"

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
    const std::vector<UUID> sources = {UUID::random(), UUID::random()};
    std::vector<Track> tracks;
    tracks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Track t;
        t.id = UUID::random();
        t.sourceID = sources[i % 2];
        t.fingerprint.absolutePath = fmt::format("/music/{}/{} {}/{:06} {} {}.mp3", i % 7, word(),
                                                 (i / 100) % 1000, i, word(), word());
        t.fingerprint.size = 5'000'000 + static_cast<std::int64_t>(rng() % 5'000'000);
        t.fingerprint.mtime = Date::fromMilliseconds(1'700'000'000'000 + static_cast<long long>(i));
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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100'000;

    InMemoryKeyValueStore settings;
    DebugLog::Options options;
    options.directory = privateTemporaryDirectory() / "library_view_bench";
    options.echoToStandardOutput = false;
    DebugLog log(options);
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
    // One keystroke on top of an earlier one, as typing goes.
    model.setSearchText("s");
    table.refresh();
    const double searchMS = timeMS([&] {
        model.setSearchText("so");
        table.refresh();
    });
    model.setSearchText("");
    table.refresh();
    const double sortMS = timeMS([&] { table.sortByColumn(TrackTableModel::name); });

    std::printf("%s\n", fmt::format(R"({{"tracks":{},"load_ms":{:.1f},"filter_ms":{:.1f},"search_ms":{:.1f},)"
                                    R"("sort_ms":{:.1f},"rss_mb":{:.1f}}})",
                                    count, loadMS, filterMS, searchMS, sortMS, rss)
                            .c_str());
    return 0;
}
