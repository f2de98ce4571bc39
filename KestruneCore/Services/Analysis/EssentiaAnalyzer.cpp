#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace KestruneCore {

namespace {

AnalysisConfidence rhythmConfidence(double r) {
    if (r >= 3.0)
        return AnalysisConfidence::high;
    if (r >= 1.5)
        return AnalysisConfidence::medium;
    return AnalysisConfidence::low;
}

TempoStability stability(double s) {
    if (s < 1.5)
        return TempoStability::stable;
    if (s < 4.0)
        return TempoStability::variable;
    return TempoStability::shifting;
}

AnalysisConfidence keyConfidence(double k) {
    if (k >= 0.7)
        return AnalysisConfidence::high;
    if (k >= 0.5)
        return AnalysisConfidence::medium;
    return AnalysisConfidence::low;
}

std::string asciiUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Reads a NUL-terminated name from a fixed buffer without running past its end.
std::string_view terminated(const std::array<char, EssentiaAnalyzer::kNameBufferSize>& buffer) {
    const auto end = std::find(buffer.begin(), buffer.end(), '\0');
    return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
}

} // namespace

EssentiaAnalyzer::Analysis EssentiaAnalyzer::analyze(const AudioDecoder::DecodedFile& file) const {
    return analyze(file.samples, file.sampleRate);
}

EssentiaAnalyzer::Analysis EssentiaAnalyzer::analyze(std::span<const float> samples,
                                                     double sampleRate) const {
    if (samples.empty())
        return {};
    // The bridge counts samples in 32 bits; a longer track (over 13 hours at 44.1 kHz) gets no result
    // rather than an analysis of its first part.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return {};
    const auto count = static_cast<int32_t>(samples.size());

    // Room for any beat grid the tracker can produce (it never places beats closer than 100 ms), so the
    // whole grid comes back in one call; a larger count is still honoured below.
    std::size_t capacity = kMinBeatBuffer;
    if (sampleRate > 0)
        capacity = std::max(capacity, static_cast<std::size_t>(samples.size() / (0.1 * sampleRate)) + 16);
    std::array<char, kNameBufferSize> keyName{}, scaleName{};
    std::vector<double> beats(capacity);
    int32_t written = 0;
    auto raw = essentia_bridge_analyze(samples.data(), count, keyName.data(), kNameBufferSize,
                                       scaleName.data(), kNameBufferSize, beats.data(),
                                       static_cast<int32_t>(beats.size()), sampleRate, &written);
    if (raw.ok == 1 && raw.beatCount > written) {
        beats.assign(static_cast<std::size_t>(raw.beatCount), 0.0);
        written = 0;
        raw = essentia_bridge_analyze(samples.data(), count, keyName.data(), kNameBufferSize,
                                      scaleName.data(), kNameBufferSize, beats.data(),
                                      static_cast<int32_t>(beats.size()), sampleRate, &written);
    }
    if (raw.ok != 1)
        return {};
    beats.resize(
        static_cast<std::size_t>(std::clamp<int32_t>(written, 0, static_cast<int32_t>(beats.size()))));

    Analysis analysis;
    analysis.bpm = makeBPMResult(raw, beats);
    analysis.key = makeKeyResult(raw, terminated(keyName), terminated(scaleName));
    return analysis;
}

std::optional<BPMResult> EssentiaAnalyzer::makeBPMResult(const EssentiaResult& raw,
                                                         std::span<const double> rawBeats) {
    if (!(raw.bpm > 0))
        return std::nullopt;
    auto [tempo, beats] = normalizeTempo(raw.bpm, std::vector<double>(rawBeats.begin(), rawBeats.end()));
    const double rounded = std::round(tempo); // halves away from zero
    if (std::abs(tempo - rounded) <= 0.35)
        tempo = rounded;

    BPMResult result;
    result.bpm = tempo;
    result.confidence = rhythmConfidence(raw.rhythmConfidence);
    result.stability = stability(raw.bpmStddev);
    result.stddev = raw.bpmStddev;
    result.perWindowBPM = {};
    result.windowSeconds = 0;
    result.windowHopSeconds = 0;
    result.firstBeatSeconds = !beats.empty() ? beats.front() : (raw.firstBeat >= 0 ? raw.firstBeat : 0.0);
    result.beats = std::move(beats);
    return result;
}

std::pair<double, std::vector<double>> EssentiaAnalyzer::normalizeTempo(double bpm,
                                                                        std::vector<double> beats) {
    double tempo = bpm;
    for (int doublings = 0; tempo > 0 && tempo < 90 && doublings < 4; ++doublings) {
        tempo *= 2;
        beats = insertMidpoints(beats);
    }
    if (tempo >= 180) {
        for (int halvings = 0; halvings < 4; ++halvings) {
            std::vector<double> kept;
            kept.reserve(beats.size() / 2 + 1);
            for (std::size_t i = 0; i < beats.size(); i += 2)
                kept.push_back(beats[i]);
            beats = std::move(kept);
            tempo *= 0.5;
            if (tempo < 180)
                break;
        }
    }
    return {tempo, std::move(beats)};
}

std::vector<double> EssentiaAnalyzer::insertMidpoints(const std::vector<double>& beats) {
    if (beats.size() < 2)
        return beats;
    std::vector<double> out;
    out.reserve(2 * beats.size() - 1);
    for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
        out.push_back(beats[i]);
        out.push_back((beats[i] + beats[i + 1]) * 0.5);
    }
    out.push_back(beats.back());
    return out;
}

std::optional<KeyResult> EssentiaAnalyzer::makeKeyResult(const EssentiaResult& raw, std::string_view keyName,
                                                         std::string_view scaleName) {
    const auto root = pitchClass(keyName);
    if (!root)
        return std::nullopt;
    std::string scale(scaleName);
    for (auto& c : scale)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const MusicalMode mode = scale.starts_with("min") ? MusicalMode::minor : MusicalMode::major;

    KeyResult result;
    result.key = MusicalKey(*root, mode);
    result.confidence = keyConfidence(raw.keyStrength);
    result.correlation = raw.keyStrength;
    result.secondBest = std::nullopt;
    result.secondBestCorrelation = 0;
    result.tuningCents = 0;
    return result;
}

std::optional<int> EssentiaAnalyzer::pitchClass(std::string_view name) {
    struct Entry {
        std::string_view name;
        int pitchClass;
    };
    static constexpr Entry table[] = {{"C", 0},  {"C#", 1}, {"DB", 1},  {"D", 2},   {"D#", 3}, {"EB", 3},
                                      {"E", 4},  {"F", 5},  {"F#", 6},  {"GB", 6},  {"G", 7},  {"G#", 8},
                                      {"AB", 8}, {"A", 9},  {"A#", 10}, {"BB", 10}, {"B", 11}};
    const std::string upper = asciiUpper(name);
    for (const auto& e : table)
        if (upper == e.name)
            return e.pitchClass;
    return std::nullopt;
}

} // namespace KestruneCore
