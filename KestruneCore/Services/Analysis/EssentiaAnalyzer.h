#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "EssentiaBridge/EssentiaBridge.h"
#include "EssentiaBridge/TrackAnalysisStream.h"
#include "KestruneCore/Models/BPMResult.h"
#include "KestruneCore/Models/MusicalKey.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"

namespace KestruneCore {

// Tempo, beat grid and key of a whole decoded track, through the analysis bridge. The raw figures are
// classified, the tempo folded into the DJ range of 90 to 180 BPM (the beat grid with it) and snapped
// to whole BPM when close, and the key name mapped onto a MusicalKey. Stateless; analyses of different
// files may run on several threads at once.
class EssentiaAnalyzer {
public:
    struct Analysis {
        std::optional<BPMResult> bpm; // absent without a measured tempo
        std::optional<KeyResult> key;
        // The tempo analysis ran and found no steady beat (a drone, noise, speech, silence, a clip
        // too short to hold several beats), so there is no tempo and no beat grid to show.
        bool noSteadyBeat = false;
        bool operator==(const Analysis&) const = default;
    };

    // Never fails: what could not be determined is absent.
    Analysis analyze(const AudioDecoder::DecodedFile& file) const;
    Analysis analyze(std::span<const float> monoSamples, double sampleRate) const;

    // One track fed in pieces (mono at 44.1 kHz), with the same analysis as analyze() on the whole
    // signal: construct, process chunk by chunk in order, finish once. Holds what the tempo and key
    // analysers keep, never the signal.
    class Stream {
    public:
        explicit Stream(double sampleRate) : sampleRate_(sampleRate) {}
        void process(std::span<const float> chunk) { stream_.process(chunk); }
        Analysis finish();
        const EssentiaBridge::TrackAnalysisStream& analysers() const { return stream_; }

    private:
        double sampleRate_;
        EssentiaBridge::TrackAnalysisStream stream_;
    };

    // The steps, public so that their edge cases can be checked on their own.
    static std::optional<BPMResult> makeBPMResult(const EssentiaResult& raw,
                                                  std::span<const double> rawBeats);
    static std::pair<double, std::vector<double>> normalizeTempo(double bpm, std::vector<double> beats);
    static std::vector<double> insertMidpoints(const std::vector<double>& beats);
    static std::optional<KeyResult> makeKeyResult(const EssentiaResult& raw, std::string_view keyName,
                                                  std::string_view scaleName);
    static std::optional<int> pitchClass(std::string_view name);
};

} // namespace KestruneCore
