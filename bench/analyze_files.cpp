// Tempo and key analysis over audio files, one JSON line per file and a summary line.
//   analyze_files FILE...
// Decodes each file to mono 44.1 kHz with FFmpeg (not timed), runs the analyser (timed) and, when a
// truth.json lies beside the files (as the corpus generator writes it), scores tempo, beats and key.
// A file without a steady beat is printed without a tempo ("steady_beat": false).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "EssentiaBridge/EssentiaBridge.h"
#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"

namespace fs = std::filesystem;
using KestruneCore::EssentiaAnalyzer;

namespace {

// Decoding, both analysis calls and the length in seconds share this rate. If they differed, tempo
// and beat times would be scaled wrongly.
constexpr int kRate = 44100;

// Gives nothing when the file cannot be opened or its audio decoder or resampler cannot be set up.
// A packet the decoder rejects is skipped, so a damaged file may yield shorter audio, or even an
// empty list, and still count as decoded.
std::optional<std::vector<float>> decodeMono(const std::string& path) {
    AVFormatContext* fmtCtx = nullptr;
    if (avformat_open_input(&fmtCtx, path.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::vector<float> out;
    AVCodecContext* dec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = false;
    // The loop body runs once; it exists so that a failed step can break out to the shared cleanup
    // below.
    do {
        if (avformat_find_stream_info(fmtCtx, nullptr) < 0)
            break;
        const AVCodec* codec = nullptr;
        const int stream = av_find_best_stream(fmtCtx, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream < 0 || !codec)
            break;
        dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, fmtCtx->streams[stream]->codecpar);
        if (avcodec_open2(dec, codec, nullptr) < 0)
            break;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        // Some streams state only a channel count. The resampler needs a real layout to mix down
        // to mono, so the default one for that count is filled in.
        if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&dec->ch_layout, dec->ch_layout.nb_channels);
        if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, kRate, &dec->ch_layout, dec->sample_fmt,
                                dec->sample_rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0)
            break;
        // Grows the output by the most the resampler could deliver, converts into the new tail,
        // then trims it to what was written: room for 1056 samples and 1024 delivered leaves 1024.
        // A null frame fetches the samples the resampler still holds back.
        auto drain = [&](AVFrame* f) {
            const int cap = swr_get_out_samples(swr, f ? f->nb_samples : 0);
            if (cap <= 0)
                return;
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(cap));
            auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
            const int got =
                swr_convert(swr, &dst, cap, f ? const_cast<const uint8_t**>(f->extended_data) : nullptr,
                            f ? f->nb_samples : 0);
            out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
        };
        auto receive = [&] {
            // One packet can yield no frame or several, so the decoder is emptied after each
            // packet it accepts.
            while (avcodec_receive_frame(dec, frame) == 0) {
                drain(frame);
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(fmtCtx, pkt) >= 0) {
            if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) == 0)
                receive();
            av_packet_unref(pkt);
        }
        // A null packet tells the decoder that the input has ended. Its last frames must be taken
        // before the resampler is flushed, because they still pass through it.
        avcodec_send_packet(dec, nullptr);
        receive();
        drain(nullptr);
        ok = true;
    } while (false);
    // Both success and failure arrive here. These calls accept pointers that are still null, so it
    // does not matter how far the setup got.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    swr_free(&swr);
    avcodec_free_context(&dec);
    avformat_close_input(&fmtCtx);
    if (!ok)
        return std::nullopt;
    return out;
}

// CPU time of this thread: the machine the benchmark runs on may be busy with other work.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::optional<int> rootOf(const std::string& name) {
    return EssentiaAnalyzer::pitchClass(name);
}

// MIREX-style key score: exact 1, fifth 0.5, relative 0.3, parallel 0.2.
double keyScore(int root, bool minor, int truthRoot, bool truthMinor) {
    if (root == truthRoot && minor == truthMinor)
        return 1.0;
    // Roots must be 0 to 11; adding 12 keeps the difference from going negative. Against C (0), G
    // gives 7 and F gives 5, so a fifth up or down scores the same.
    if (minor == truthMinor && ((root - truthRoot + 12) % 12 == 7 || (root - truthRoot + 12) % 12 == 5))
        return 0.5;
    if (minor != truthMinor) {
        // The relative major lies 3 semitones above a minor key, the relative minor 9 above a
        // major one: A minor (9) gives (9 + 3) % 12 = 0, C major, and C major gives 9 again.
        const int relative = truthMinor ? (truthRoot + 3) % 12 : (truthRoot + 9) % 12;
        if (root == relative)
            return 0.3;
        if (root == truthRoot)
            return 0.2;
    }
    return 0.0;
}

// Balances precision and recall of the detected beats. With 4 detected, 5 true and 3 hits,
// precision is 0.75, recall 0.6 and the result about 0.67. The truth list must be in ascending
// order for the binary search.
double beatFMeasure(const std::vector<double>& detected, const std::vector<double>& truth, double tolerance) {
    if (detected.empty() || truth.empty())
        return 0.0;
    // A true beat can be matched once only, so two detections close to the same beat earn one hit
    // and the extra one lowers precision.
    std::vector<bool> used(truth.size(), false);
    int hits = 0;
    for (double d : detected) {
        // Starts at the first true beat that is not too early for this detection, then takes the
        // first unused one inside the window.
        auto it = std::lower_bound(truth.begin(), truth.end(), d - tolerance);
        for (; it != truth.end() && *it <= d + tolerance; ++it) {
            const auto i = static_cast<std::size_t>(it - truth.begin());
            if (!used[i]) {
                used[i] = true;
                ++hits;
                break;
            }
        }
    }
    const double p = static_cast<double>(hits) / detected.size(),
                 r = static_cast<double>(hits) / truth.size();
    return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
}

} // namespace

// Prints a line per file and carries on after a decode failure, which is counted but adds nothing
// to the times. Exits with 2 when no file is named, 1 when at least one could not be decoded, and
// 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: analyze_files FILE...\n", stderr);
        return 2;
    }
    // Truth data by the path of its truth.json, so a folder with many files has it parsed once.
    std::map<std::string, nlohmann::json> truths;
    int files = 0, failed = 0, scored = 0, tempoHits = 0, keyHits = 0, steadyBeats = 0;
    double audioSeconds = 0, analysisMs = 0, analysisCpuMs = 0, fSum = 0, keyWeighted = 0;
    const EssentiaAnalyzer analyzer;

    for (int a = 1; a < argc; ++a) {
        const fs::path path(argv[a]);
        const auto samples = decodeMono(path.string());
        ++files;
        if (!samples) {
            ++failed;
            fmt::print("{}\n", nlohmann::json{{"file", path.string()}, {"error", "decode failed"}}.dump());
            continue;
        }
        // The two clocks enclose only the analyser call. Decoding comes before them and the second
        // pass through the bridge after them, so neither counts towards the reported speed.
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = threadCpuMs();
        const auto analysis = analyzer.analyze(*samples, kRate);
        const double cpuMs = threadCpuMs() - cpu0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // The bridge's own figures (raw tempo, key name) for the report; the analyser hides them.
        char key[8] = {}, scale[8] = {};
        int32_t written = 0;
        // The sample count is passed as a 32-bit integer, which at 44100 samples a second is
        // enough for about 13.5 hours of audio.
        const auto raw =
            essentia_bridge_analyze(samples->data(), static_cast<int32_t>(samples->size()), key, sizeof key,
                                    scale, sizeof scale, nullptr, 0, kRate, &written);
        const double seconds = static_cast<double>(samples->size()) / kRate;
        audioSeconds += seconds;
        steadyBeats += raw.steadyBeat == 1;
        analysisMs += ms;
        analysisCpuMs += cpuMs;

        nlohmann::ordered_json line;
        line["file"] = path.string();
        // Audio without a steady beat has no tempo, and none is printed for it.
        line["steady_beat"] = raw.steadyBeat == 1;
        // The tempo fields are left out when there is no tempo, whereas the beat count and first
        // beat further down are then printed as 0.
        if (analysis.bpm) {
            line["bpm"] = analysis.bpm->bpm;
            line["raw_bpm"] = raw.bpm;
            line["bpm_confidence"] = KestruneCore::toString(analysis.bpm->confidence);
        }
        line["confidence"] = raw.rhythmConfidence;
        line["salience"] = std::round(raw.beatSalience * 100) / 100;
        line["periodicity"] = std::round(raw.beatPeriodicity * 1000) / 1000;
        line["beats"] = analysis.bpm ? analysis.bpm->beats.size() : 0;
        line["first_beat"] = analysis.bpm ? analysis.bpm->firstBeatSeconds : 0.0;
        line["key"] = std::string(key);
        line["scale"] = std::string(scale);
        line["camelot"] = analysis.key ? analysis.key->key.camelot() : "";
        line["strength"] = raw.keyStrength;
        line["ms"] = std::round(ms * 10) / 10;
        line["cpu_ms"] = std::round(cpuMs * 10) / 10;
        // Seconds of audio per second of work: 180 s analysed in 900 ms gives 200.
        line["x_realtime"] = ms > 0 ? std::round(seconds * 1000 / ms) : 0.0;

        const fs::path truthFile = path.parent_path() / "truth.json";
        const std::string dir = truthFile.string();
        if (!truths.count(dir)) {
            std::ifstream in(truthFile);
            // With exceptions turned off, bad JSON yields a value that is not an object, and a
            // missing file yields null. Either is remembered, so the folder is not tried again and
            // its files go unscored.
            truths[dir] = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
        }
        const auto& truth = truths[dir];
        const std::string stem = path.stem().string();
        // Entries are found by file name without extension, so song.flac and song.mp3 share the
        // entry "song".
        if (truth.is_object() && truth.contains(stem)) {
            const auto& t = truth[stem];
            const double bpm = t.value("bpm", 0.0);
            const double length = t.value("seconds", seconds);
            std::vector<double> truthBeats;
            // True beats are evenly spaced from 0. At 120 bpm over 2 s they are 0, 0.5, 1 and 1.5;
            // the small margin keeps rounding from adding one at the very end. A tempo of 0 gives
            // no beats.
            for (int k = 0; bpm > 0 && k * 60.0 / bpm < length - 1e-6; ++k)
                truthBeats.push_back(k * 60.0 / bpm);
            const double got = analysis.bpm ? analysis.bpm->bpm : 0.0;
            // Within 1 percent: a true 120 accepts 118.8 to 121.2, but half or double tempo is a
            // miss. Where the truth is 0, only a file reported without a tempo matches.
            const bool tempoOk = std::abs(got - bpm) <= 0.01 * bpm;
            // A beat may be up to 70 ms early or late.
            const double f = analysis.bpm ? beatFMeasure(analysis.bpm->beats, truthBeats, 0.07) : 0.0;
            const auto truthRoot = rootOf(t.value("key", ""));
            const bool truthMinor = t.value("scale", "") == "minor";
            double ks = 0;
            // If either the detected or the true key is missing, the score stays 0 and still
            // counts in the averages.
            if (analysis.key && truthRoot)
                ks = keyScore(static_cast<int>(analysis.key->key.root()),
                              analysis.key->key.mode() == KestruneCore::MusicalMode::minor, *truthRoot,
                              truthMinor);
            ++scored;
            tempoHits += tempoOk;
            fSum += f;
            // The exact comparison works because keyScore returns the literal 1.0 for a full
            // match.
            keyHits += ks == 1.0;
            keyWeighted += ks;
            line["truth_bpm"] = bpm;
            line["truth_key"] = fmt::format("{} {}", t.value("key", ""), t.value("scale", ""));
            line["tempo_ok"] = tempoOk;
            line["beat_f"] = std::round(f * 1000) / 1000;
            line["key_score"] = ks;
        }
        fmt::print("{}\n", line.dump());
        std::fflush(stdout);
    }

    nlohmann::ordered_json summary;
    summary["files"] = files;
    summary["failed"] = failed;
    summary["audio_seconds"] = std::round(audioSeconds * 10) / 10;
    summary["steady_beat"] = steadyBeats;
    summary["analysis_ms"] = std::round(analysisMs);
    summary["analysis_cpu_ms"] = std::round(analysisCpuMs);
    // Taken from the totals rather than averaged over the files, so long files weigh more.
    summary["x_realtime"] = analysisMs > 0 ? std::round(audioSeconds * 1000 / analysisMs) : 0.0;
    summary["x_realtime_cpu"] = analysisCpuMs > 0 ? std::round(audioSeconds * 1000 / analysisCpuMs) : 0.0;
    // Without any truth data the scores are left out, which also avoids dividing by zero.
    if (scored > 0) {
        summary["scored"] = scored;
        summary["tempo_within_1pct"] = static_cast<double>(tempoHits) / scored;
        summary["beat_f_measure"] = fSum / scored;
        summary["key_exact"] = static_cast<double>(keyHits) / scored;
        summary["key_weighted"] = keyWeighted / scored;
    }
    fmt::print("{}\n", nlohmann::ordered_json{{"summary", summary}}.dump());
    return failed > 0 ? 1 : 0;
}
