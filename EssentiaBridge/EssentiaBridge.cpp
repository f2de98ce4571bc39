#include "EssentiaBridge/EssentiaBridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "EssentiaBridge/Fft.h"
#include "EssentiaBridge/KeyExtractor.h"
#include "EssentiaBridge/RhythmExtractor.h"
#include "EssentiaBridge/SteadyBeat.h"
#include "EssentiaBridge/TrackAnalysisStream.h"

namespace {

// Guards the one-time set-up only. The analysers share nothing mutable, so analyses of different
// files run in parallel.
std::mutex g_essentiaLock;
constexpr float kMaxLevel = 64.0f; // 36 dB over full scale: far beyond any real decode
std::once_flag g_initOnce;

void ensureInit() {
    std::call_once(g_initOnce, [] {
        std::lock_guard lock(g_essentiaLock);
        for (int n :
             {EssentiaBridge::RhythmExtractor::kFrameSize, EssentiaBridge::KeyExtractor::kFrameSize, 1024})
            EssentiaBridge::RealFft::ofSize(n);
    });
}

// Whether every sample is finite and within kMaxLevel. One test over the whole chunk without an early
// exit, on the bit patterns so that it runs as vector code (float comparisons stay scalar for their
// NaN traps): magnitudes order like their patterns, and a NaN's or infinity's pattern lies above
// every finite level's. Also built for AVX2, eight samples at a time.
__attribute__((target_clones("default", "avx2"))) bool withinLevels(const float* x, std::size_t n) {
    std::uint32_t limit;
    std::memcpy(&limit, &kMaxLevel, sizeof limit);
    std::int32_t over = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        over |= static_cast<std::int32_t>((bits & 0x7FFFFFFFu) > limit);
    }
    return over == 0;
}

void copyText(const std::string& text, char* buffer, int32_t size) {
    if (!buffer || size <= 0)
        return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

namespace EssentiaBridge {

TrackAnalysisStream::TrackAnalysisStream() : key_(keyExtractor_) {
    ensureInit();
}

void TrackAnalysisStream::process(std::span<const float> chunk) {
    // A long chunk (a whole track, as a caller with the decoded file hands it over) goes through
    // every step a piece at a time, so that the steps after the first find the piece in the cache
    // instead of each reading the whole chunk from memory again. A whole number of key frames per
    // piece lets the key analyser go on reading its frames where they lie.
    constexpr std::size_t kPiece = 8 * KeyExtractor::kHopSize;
    while (chunk.size() > kPiece) {
        processPiece(chunk.first(kPiece));
        chunk = chunk.subspan(kPiece);
    }
    processPiece(chunk);
}

void TrackAnalysisStream::processPiece(std::span<const float> chunk) {
    if (failed_ || chunk.empty())
        return;
    received_ += static_cast<std::int64_t>(chunk.size());
    try {
        // A damaged float file can carry NaN, infinities or absurd levels; only then is a cleaned copy
        // of the chunk made (non-finite -> silence, levels limited), so that no step sees a non-finite
        // number.
        std::span<const float> signal = chunk;
        if (!withinLevels(signal.data(), signal.size())) {
            cleaned_.assign(signal.begin(), signal.end());
            for (auto& s : cleaned_)
                s = std::isfinite(s) ? std::clamp(s, -kMaxLevel, kMaxLevel) : 0.0f;
            signal = cleaned_;
        }
        rhythm_.process(signal);
        key_.process(signal);
    } catch (...) {
        failed_ = true;
    }
}

TrackAnalysisStream::Outcome TrackAnalysisStream::finish() {
    Outcome out;
    EssentiaResult& result = out.result;
    if (failed_ || received_ < 1)
        return out;
    try {
        auto rhythm = rhythm_.finish(rhythmExtractor_);
        result.rhythmConfidence = rhythm.confidence;
        result.beatSalience = rhythm.evidence.salience;
        result.beatPeriodicity = rhythm.evidence.periodicity;
        result.steadyBeat = holdsSteadyBeat(rhythm.evidence) ? 1 : 0;
        if (result.steadyBeat == 1) {
            out.ticks = std::move(rhythm.ticks);
            result.bpm = rhythm.bpm;
        }
        const auto& ticks = out.ticks;
        result.beatCount = static_cast<int32_t>(ticks.size());
        result.firstBeat = ticks.empty() ? 0.0 : ticks.front();
        if (ticks.size() >= 3) {
            std::vector<double> tempi;
            for (std::size_t i = 1; i < ticks.size(); ++i) {
                const float d = ticks[i] - ticks[i - 1];
                if (d > 0)
                    tempi.push_back(60.0 / d);
            }
            if (tempi.size() >= 2) {
                double mean = 0;
                for (double t : tempi)
                    mean += t;
                mean /= static_cast<double>(tempi.size());
                double ss = 0;
                for (double t : tempi)
                    ss += (t - mean) * (t - mean);
                result.bpmStddev = std::sqrt(ss / static_cast<double>(tempi.size()));
            }
        }
        const auto key = key_.finish();
        result.keyStrength = key.strength;
        out.key = key.key;
        out.scale = key.scale;
        result.ok = 1;
    } catch (...) {
        // Fields the rhythm step filled stay; callers check `ok` first.
        result.ok = 0;
    }
    return out;
}

} // namespace EssentiaBridge

extern "C" EssentiaResult essentia_bridge_analyze(const float* samples, int32_t sampleCount, char* keyName,
                                                  int32_t keyNameSize, char* scaleName, int32_t scaleNameSize,
                                                  double* beats, int32_t beatsCapacity, double sampleRate,
                                                  int32_t* beatsWritten) {
    if (keyName && keyNameSize > 0)
        keyName[0] = '\0';
    if (scaleName && scaleNameSize > 0)
        scaleName[0] = '\0';
    if (beatsWritten)
        *beatsWritten = 0;
    if (!samples || sampleCount < 1 || !(sampleRate > 0))
        return EssentiaResult{};
    EssentiaBridge::TrackAnalysisStream::Outcome out;
    try {
        EssentiaBridge::TrackAnalysisStream stream;
        stream.process(std::span<const float>(samples, static_cast<std::size_t>(sampleCount)));
        out = stream.finish();
    } catch (...) {
        return EssentiaResult{};
    }
    if (beats && beatsCapacity > 0) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(beatsCapacity), out.ticks.size());
        for (std::size_t i = 0; i < n; ++i)
            beats[i] = static_cast<double>(out.ticks[i]);
        if (beatsWritten)
            *beatsWritten = static_cast<int32_t>(n);
    }
    copyText(out.key, keyName, keyNameSize);
    copyText(out.scale, scaleName, scaleNameSize);
    return out.result;
}
