#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "EssentiaBridge/EssentiaBridge.h"
#include "EssentiaBridge/KeyExtractor.h"
#include "EssentiaBridge/RhythmExtractor.h"

namespace EssentiaBridge {

// Tempo, beats and key of one track (mono, 44.1 kHz) fed in pieces: construct, process the signal
// chunk by chunk in order, finish once. Gives what essentia_bridge_analyze gives for the whole
// signal, which goes through here too; holds only what the two analysers keep (see their Streams).
class TrackAnalysisStream {
public:
    struct Outcome {
        EssentiaResult result{}; // `ok` is 1 when both analyses ran
        std::vector<float> ticks;
        std::string key, scale;
    };

    TrackAnalysisStream();
    void process(std::span<const float> chunk);
    Outcome finish();

    std::size_t retainedSamples() const { return rhythm_.retainedSamples() + key_.retainedSamples(); }
    std::size_t retainedRhythmValues() const { return rhythm_.retainedValues(); }
    std::size_t retainedKeyPeaks() const { return key_.retainedPeaks(); }

private:
    void processPiece(std::span<const float> chunk);

    RhythmExtractor rhythmExtractor_;
    KeyExtractor keyExtractor_;
    RhythmExtractor::Stream rhythm_;
    KeyExtractor::Stream key_;
    std::vector<float> cleaned_;
    std::int64_t received_ = 0;
    bool failed_ = false;
};

} // namespace EssentiaBridge
