// Scans a folder with the real scanner and every analysis switched on, printing one JSON line per
// finished track and a summary with the cost of a decode-only pass over the same files.
//
//   scan_folder DIR [--workers N] [--library DB [--force]]
//
// Without --library every file is analysed and nothing is stored. With it the scan is recorded into
// that library file through the ScanRecorder the window uses: a normal scan, reusing the stored
// analysis of unchanged files, or with --force a forced rescan. The folder is added the first time.
//
// "ms" of a track is the time from its early event (identity and metadata known) to its final one,
// that is the spectral, decode, tempo, key, fingerprint and loudness work of that file.
//
// The summary sets the scan's processor time against a decode-only pass over the same files
// (cpu_over_decode), and a third pass gives where the time goes: the same steps the scan takes, each
// timed on its own thread's clock (breakdown_cpu_s, and each over the decode-only pass in
// breakdown_over_decode).

#include "EssentiaBridge/KeyExtractor.h"
#include "EssentiaBridge/RhythmExtractor.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Services/Analysis/LoudnessAnalyzer.h"
#include "KestruneCore/Services/Analysis/MonoResampler.h"
#include "KestruneCore/Services/Analysis/QualityAnalyzer.h"
#include "KestruneCore/Services/Analysis/SpectralAnalyzer.h"
#include "KestruneCore/Services/Folders/FolderReference.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/ScanRecorder.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/Unicode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <time.h>

using namespace KestruneCore;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakRSSMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// File names are bytes; JSON wants UTF-8. A name that is not UTF-8 is printed with its bytes
// above 0x7F as \xNN, so it stays recognisable and the output stays valid.
std::string printableName(const std::string& name) {
    if (KestruneSupport::isValidUTF8(name))
        return name;
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x80 ? std::string(1, c) : fmt::format("\\x{:02X}", byte);
    }
    return out;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

KestruneSupport::UUID librarySource(PersistenceController& store, const fs::path& root);

// The scan's steps in the order a file meets them.
constexpr const char* kSteps[] = {"probe", "decode", "resampling",  "loudness", "spectrum",
                                  "tempo", "key",    "fingerprint", "grade",    "store"};
constexpr std::size_t kStepCount = std::size(kSteps);
using StepTimes = std::array<double, kStepCount>;
enum Step : std::size_t {
    probe,
    decode,
    resampling,
    loudness,
    spectrum,
    tempo,
    key,
    fingerprint,
    grade,
    store
};

// Adds the thread time of `body` to times[step].
template <class Body> void timeStep(StepTimes& times, Step step, Body&& body) {
    const double before = threadCpuSeconds();
    body();
    times[step] += threadCpuSeconds() - before;
}

// The scan's work on one file, step by step: the container probe (its facts taken from the decoder's
// opening of the file, as the scan takes them), the one decode (at the file's own rate, its mix
// resampled here as the decoder does inside for the scan), every analyser fed from it as the scan
// feeds them, then the grade. Time inside the decode's sinks is taken off the decode's own.
StepTimes stepTimesOf(const fs::path& file, const Track& scanned) {
    StepTimes times{};
    std::optional<FFmpegSourceReader> opened;
    double inProbe = 0;
    const double openStart = threadCpuSeconds();
    try {
        opened.emplace(file, false, [&](AVFormatContext& container) {
            const double before = threadCpuSeconds();
            try {
                (void)MetadataExtractor().extract(file, container);
            } catch (...) {
            }
            inProbe += threadCpuSeconds() - before;
        });
    } catch (...) {
    }
    times[probe] += inProbe;
    times[decode] += threadCpuSeconds() - openStart - inProbe;
    timeStep(times, probe, [&] {
        try {
            (void)MP3HeaderParser().parse(file);
        } catch (...) {
        }
    });
    const AudioDecoder decoder(AudioDecoder::Settings::defaults());
    const int nativeRate = scanned.sampleRate ? static_cast<int>(*scanned.sampleRate) : 44100;
    MonoResampler resampler(nativeRate, ChromaprintFingerprinter::kLibrarySampleRate);
    std::unique_ptr<LoudnessMeter> meter;
    EssentiaBridge::RhythmExtractor::Stream rhythm;
    const EssentiaBridge::KeyExtractor keyExtractor;
    EssentiaBridge::KeyExtractor::Stream keyStream(keyExtractor);
    ChromaprintFingerprinter::Stream print = ChromaprintFingerprinter::libraryStream();
    std::vector<float> resampled;
    double inSinks = 0;
    auto analyseMono = [&](std::span<const float> mono) {
        const double before = threadCpuSeconds();
        resampled.clear();
        timeStep(times, resampling, [&] { resampler.push(mono, resampled); });
        timeStep(times, tempo, [&] { rhythm.process(resampled); });
        timeStep(times, key, [&] { keyStream.process(resampled); });
        timeStep(times, fingerprint, [&] { print.process(resampled); });
        inSinks += threadCpuSeconds() - before;
    };
    AudioDecoder::DecodeOptions options;
    options.keepMono = false;
    options.cutWindows = true;
    options.nativeSink = [&](std::span<const float> chunk, int channels, double rate) {
        const double before = threadCpuSeconds();
        if (!meter)
            meter = std::make_unique<LoudnessMeter>(channels, rate);
        meter->addInterleaved(chunk);
        const double spent = threadCpuSeconds() - before;
        times[loudness] += spent;
        inSinks += spent;
    };
    options.monoSink = analyseMono;
    std::optional<AudioDecoder::DecodedFile> decoded;
    const double decodeStart = threadCpuSeconds();
    try {
        decoded = opened ? decoder.decodeMono(*std::exchange(opened, std::nullopt), file, nativeRate, options)
                         : decoder.decodeMono(file, nativeRate, options);
        analyseMono({}); // the resampler's tail
    } catch (...) {
    }
    times[decode] += threadCpuSeconds() - decodeStart - inSinks;
    timeStep(times, loudness, [&] {
        if (meter)
            (void)meter->result();
    });
    timeStep(times, tempo, [&] { (void)rhythm.finish(EssentiaBridge::RhythmExtractor()); });
    timeStep(times, key, [&] { (void)keyStream.finish(); });
    timeStep(times, fingerprint, [&] { (void)print.finish(); });
    timeStep(times, spectrum, [&] {
        static const QualityAnalyzer quality(decoder, std::make_shared<SpectralAnalyzer>());
        if (decoded && decoded->windows)
            (void)quality.analyze(*decoded->windows);
        else
            (void)quality.analyze(file);
    });
    timeStep(times, grade, [&] {
        Track track = scanned;
        (void)Grader::apply(track, GradingSettings{});
    });
    return times;
}

// Every step's thread time over all files, on `workers` threads as the scan runs them; the store's
// is the writes of the scan's tracks into a library of their own, in the recorder's batches.
StepTimes stepTimes(const std::vector<Track>& tracks, int workers, const fs::path& root,
                    const fs::path& scratch) {
    std::mutex merge;
    StepTimes total{};
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> pool;
        for (int w = 0; w < std::max(workers, 1); ++w)
            pool.emplace_back([&] {
                StepTimes own{};
                for (std::size_t i = next++; i < tracks.size(); i = next++) {
                    const StepTimes one = stepTimesOf(tracks[i].fingerprint.absolutePath, tracks[i]);
                    for (std::size_t s = 0; s < kStepCount; ++s)
                        own[s] += one[s];
                }
                std::lock_guard lock(merge);
                for (std::size_t s = 0; s < kStepCount; ++s)
                    total[s] += own[s];
            });
    }
    const double before = cpuSeconds();
    {
        PersistenceController library(scratch / "breakdown.sqlite");
        const KestruneSupport::UUID source = librarySource(library, root);
        constexpr std::size_t kBatch = 50;
        for (std::size_t i = 0; i < tracks.size(); i += kBatch) {
            std::vector<Track> batch(tracks.begin() + static_cast<std::ptrdiff_t>(i),
                                     tracks.begin() +
                                         static_cast<std::ptrdiff_t>(std::min(tracks.size(), i + kBatch)));
            for (Track& t : batch)
                t.sourceID = source;
            library.upsertTracks(batch);
        }
    }
    total[store] += cpuSeconds() - before;
    return total;
}

template <class T> nlohmann::json orNull(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

int usage() {
    std::cerr << "usage: scan_folder DIR [--workers N] [--library DB [--force]]\n";
    return 2;
}

// The library folder for `root`: the one whose reference resolves to it, else a new one.
KestruneSupport::UUID librarySource(PersistenceController& store, const fs::path& root) {
    const FolderReferences& references = FolderReferences::system();
    for (const Source& source : store.listSources()) {
        if (source.kind != SourceKind::source)
            continue;
        try {
            if (references.resolve(source.bookmarkData).path == root)
                return source.id;
        } catch (const FolderReferenceError&) {
            // A folder that is gone is not this one.
        }
    }
    const Source added{KestruneSupport::UUID::random(),
                       root.filename().string(),
                       references.create(root),
                       KestruneSupport::Date::now(),
                       std::nullopt,
                       SourceKind::source};
    store.upsertSource(added);
    return added.id;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const fs::path root = fs::absolute(argv[1]);
    int workers = Scanner::recommendedWorkerCount();
    std::optional<fs::path> library;
    bool force = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--workers" && i + 1 < argc)
            workers = std::atoi(argv[++i]);
        else if (arg == "--library" && i + 1 < argc)
            library = fs::absolute(argv[++i]);
        else if (arg == "--force")
            force = true;
        else
            return usage();
    }
    if (force && !library)
        return usage();

    // Logs go to a private folder of this run, not to the user's data folder.
    std::string logTemplate = (fs::temp_directory_path() / "scan_folder-XXXXXX").string();
    if (!mkdtemp(logTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path logDir = logTemplate;
    auto logger = std::make_shared<ScanLogger>(std::string(KestruneSupport::kAppID), logDir);

    GradingSettings settings;
    settings.fingerprintEnabled = true;
    auto scanner = Scanner::makeDefault(logger, settings, workers, ScanSwitches{true, true, true, true});

    KestruneSupport::DebugLog::Options debugOptions;
    debugOptions.directory = logDir;
    debugOptions.echoToStandardOutput = false;
    KestruneSupport::DebugLog debugLog(debugOptions);
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<ScanRecorder> recorder;
    KestruneSupport::UUID sourceID = KestruneSupport::UUID::random();
    ScanCache cache;
    if (library) {
        store = std::make_unique<PersistenceController>(*library);
        sourceID = librarySource(*store, root);
        ScanRecorder::Plan plan = ScanRecorder::plan(store.get(), sourceID, force, debugLog);
        recorder = std::make_unique<ScanRecorder>(store.get(), debugLog, plan);
        cache = std::move(plan.cache);
    }

    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto channel = scanner->scan(root, sourceID, std::move(cache), !library || force);
    std::map<std::string, Clock::time_point> started;
    std::vector<fs::path> files;
    std::vector<Track> tracks;
    std::int64_t finished = 0;
    auto handle = [&](const ScanEvent& event) {
        if (auto* f = std::get_if<ScanEvents::FileFingerprinted>(&event)) {
            started[f->track.fingerprint.absolutePath] = Clock::now();
            return;
        }
        if (auto* f = std::get_if<ScanEvents::FileFailed>(&event)) {
            std::cout << nlohmann::json{{"file", printableName(f->url.string())},
                                        {"failure", printableName(f->error.what())}}
                             .dump()
                      << "\n";
            return;
        }
        auto* f = std::get_if<ScanEvents::FileFinished>(&event);
        if (!f)
            return;
        const Track& t = f->track;
        ++finished;
        files.emplace_back(t.fingerprint.absolutePath);
        tracks.push_back(t);
        const auto s = started.find(t.fingerprint.absolutePath);
        const double ms = s == started.end()
                              ? 0.0
                              : std::chrono::duration<double, std::milli>(Clock::now() - s->second).count();
        nlohmann::ordered_json line;
        line["file"] = printableName(t.fingerprint.absolutePath);
        line["codec"] = t.codec ? nlohmann::json(toString(*t.codec)) : nlohmann::json(nullptr);
        line["container"] = toString(ContainerProber::probe(t.url()).kind);
        line["duration"] = orNull(t.duration);
        line["sample_rate"] = orNull(t.sampleRate);
        line["bitrate"] = orNull(t.declaredBitrateKbps);
        line["grade"] = t.grade ? nlohmann::json(toString(*t.grade)) : nlohmann::json(nullptr);
        line["bpm"] = orNull(t.bpm);
        line["camelot"] = t.key ? nlohmann::json(t.key->camelot()) : nlohmann::json(nullptr);
        line["loudness_lufs"] = orNull(t.loudnessLUFS);
        line["true_peak_dbtp"] = orNull(t.truePeakDBTP);
        line["cutoff_hz"] = orNull(t.spectralCutoffHz);
        line["fingerprint_len"] = t.audioFingerprint ? t.audioFingerprint->hashes.size() : 0;
        // FNV-1a over the hashes, so two builds' prints can be compared line by line.
        std::uint64_t digest = 14695981039346656037ull;
        if (t.audioFingerprint)
            for (const std::uint32_t h : t.audioFingerprint->hashes)
                digest = (digest ^ h) * 1099511628211ull;
        line["fingerprint_digest"] = fmt::format("{:016x}", digest);
        line["failure"] =
            t.failureReason ? nlohmann::json(printableName(*t.failureReason)) : nlohmann::json(nullptr);
        // Why the grade is what it is, in the words the window shows.
        nlohmann::json notes = nlohmann::json::array();
        for (const std::string& note : t.qualityNotes)
            notes.push_back(printableName(note));
        line["notes"] = std::move(notes);
        line["ms"] = ms;
        std::cout << line.dump() << "\n" << std::flush;
    };
    if (recorder) {
        recorder->consume(*channel, {}, [&](std::vector<ScanEvent> run) {
            for (const auto& event : run)
                handle(event);
        });
        recorder.reset();
    } else {
        while (auto event = channel->next())
            handle(*event);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double peak = peakRSSMB();
    scanner.reset();

    // The same decoder over the same files, decoding only: the one shared decode of the pipeline
    // (native channels and mono 44.1 kHz streamed past sinks), nothing analysed.
    const double decodeCpu0 = cpuSeconds();
    {
        const AudioDecoder decoder(AudioDecoder::Settings::defaults());
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> pool;
        for (int w = 0; w < std::max(workers, 1); ++w)
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < files.size(); i = next++) {
                    AudioDecoder::DecodeOptions options;
                    options.nativeSink = [](std::span<const float>, int, double) {};
                    options.monoSink = [](std::span<const float>) {};
                    options.keepMono = false;
                    try {
                        (void)decoder.decodeMono(files[i], 44100, options);
                    } catch (...) {
                    }
                }
            });
    }
    const double decodeCpu = cpuSeconds() - decodeCpu0;
    const StepTimes steps = stepTimes(tracks, workers, root, logDir);

    nlohmann::ordered_json summary;
    summary["files"] = finished;
    summary["workers"] = workers;
    summary["wall_s"] = wall;
    summary["cpu_s"] = cpu;
    summary["peak_rss_mb"] = peak;
    summary["decode_cpu_s"] = decodeCpu;
    summary["cpu_over_decode"] = decodeCpu > 0 ? cpu / decodeCpu : 0.0;
    nlohmann::ordered_json stepCpu, stepShare;
    double stepsTotal = 0;
    for (std::size_t s = 0; s < kStepCount; ++s) {
        stepCpu[kSteps[s]] = steps[s];
        stepShare[kSteps[s]] = decodeCpu > 0 ? steps[s] / decodeCpu : 0.0;
        stepsTotal += steps[s];
    }
    stepCpu["total"] = stepsTotal;
    stepShare["total"] = decodeCpu > 0 ? stepsTotal / decodeCpu : 0.0;
    summary["breakdown_cpu_s"] = std::move(stepCpu);
    summary["breakdown_over_decode"] = std::move(stepShare);
    std::cout << nlohmann::ordered_json{{"summary", summary}}.dump() << "\n";

    std::error_code ec;
    fs::remove_all(logDir, ec);
    return 0;
}
