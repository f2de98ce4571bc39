/*
 * Turns the raw figures of the analysis bridge into the tempo, beat grid and key of a track.
 * Whole-signal analysis runs through the same Stream as chunked analysis, so both share one path
 * that ends in Stream::finish. From there tempo and key are built independently: the tempo is
 * folded and snapped, with the beat grid folded alongside, while the key name is looked up in a
 * table. Confidence and stability classes come from fixed thresholds on the raw figures.
 */
#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace KestruneCore {

namespace {

// Each threshold belongs to the higher class, so exactly 1.5 is medium. A NaN fails both
// comparisons and ends as low.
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

} // namespace

EssentiaAnalyzer::Analysis EssentiaAnalyzer::analyze(const AudioDecoder::DecodedFile& file) const {
    return analyze(file.samples, file.sampleRate);
}

EssentiaAnalyzer::Analysis EssentiaAnalyzer::analyze(std::span<const float> samples,
                                                     double sampleRate) const {
    Stream stream(sampleRate);
    stream.process(samples);
    return stream.finish();
}

EssentiaAnalyzer::Analysis EssentiaAnalyzer::Stream::finish() {
    // Written as a negated comparison so that a NaN rate is rejected along with zero and negative
    // ones.
    if (!(sampleRate_ > 0))
        return {};
    const auto out = stream_.finish();
    // Leaves noSteadyBeat false, which keeps a failed analysis distinct from one that ran and
    // found no beat.
    if (out.result.ok != 1)
        return {};
    const std::vector<double> beats(out.ticks.begin(), out.ticks.end());
    Analysis analysis;
    analysis.noSteadyBeat = out.result.steadyBeat != 1;
    if (!analysis.noSteadyBeat)
        analysis.bpm = makeBPMResult(out.result, beats);
    // The key does not depend on the beat: a track without a steady beat can still get one.
    analysis.key = makeKeyResult(out.result, out.key, out.scale);
    return analysis;
}

std::optional<BPMResult> EssentiaAnalyzer::makeBPMResult(const EssentiaResult& raw,
                                                         std::span<const double> rawBeats) {
    if (!(raw.bpm > 0))
        return std::nullopt;
    auto [tempo, beats] = normalizeTempo(raw.bpm, std::vector<double>(rawBeats.begin(), rawBeats.end()));
    const double rounded = std::round(tempo); // halves away from zero
    // 127.7 becomes 128, while 127.6 is 0.4 away and stays. Only the figure is snapped; the beat
    // times keep their measured places.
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
    // Taken from the folded grid; without beats the raw first beat serves, with a negative one
    // replaced by 0.
    result.firstBeatSeconds = !beats.empty() ? beats.front() : (raw.firstBeat >= 0 ? raw.firstBeat : 0.0);
    result.beats = std::move(beats);
    return result;
}

std::pair<double, std::vector<double>> EssentiaAnalyzer::normalizeTempo(double bpm,
                                                                        std::vector<double> beats) {
    double tempo = bpm;
    // 70 BPM becomes 140 with a midpoint added between neighbouring beats. The cap bounds the work
    // for tiny values: 5 BPM stops at 80, still below the range.
    for (int doublings = 0; tempo > 0 && tempo < 90 && doublings < 4; ++doublings) {
        tempo *= 2;
        beats = insertMidpoints(beats);
    }
    if (tempo >= 180) {
        for (int halvings = 0; halvings < 4; ++halvings) {
            std::vector<double> kept;
            kept.reserve(beats.size() / 2 + 1);
            // Keeps the even indexes, so the first beat survives each halving: 200 BPM becomes 100
            // on beats 0, 2, 4 and so on.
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
    // With no beats, the size arithmetic below would wrap around and back() would be undefined.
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
    // Any scale name not starting with "min", an empty one included, counts as major.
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
    // Upper-casing lets "Db" match "DB". The match is exact, so spellings outside the table, such
    // as "Cb", give no key.
    const std::string upper = asciiUpper(name);
    for (const auto& e : table)
        if (upper == e.name)
            return e.pitchClass;
    return std::nullopt;
}

} // namespace KestruneCore
