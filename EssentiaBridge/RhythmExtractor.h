#pragma once

#include <memory>
#include <span>
#include <vector>

#include "EssentiaBridge/SteadyBeat.h"

namespace EssentiaBridge {

// Multi-feature beat tracking: several onset-detection functions are each tracked on their own, and
// the beat sequence that agrees best with all the others wins. The agreement measure is the
// information gain of the beat-timing error histogram, so the confidence is in bits, 0 to log2(40).
//
// Input is mono audio at 44.1 kHz. The object only holds constants: one instance may be used by any
// number of threads at once.
class RhythmExtractor {
public:
    struct Result {
        double bpm = 0;           // 0 when no beats were found
        std::vector<float> ticks; // beat times in seconds, ascending
        double confidence = 0;    // mean information gain of the chosen sequence against the rest
        BeatEvidence evidence{};  // whether the audio carries the beat the sequence follows
    };

    static constexpr double kSampleRate = 44100.0;
    static constexpr int kFrameSize = 2048;
    static constexpr int kHopSize = 512;
    static constexpr double kMinBpm = 40.0;
    static constexpr double kMaxBpm = 208.0;
    static constexpr int kErrorBins = 40;

    Result compute(std::span<const float> signal) const;

    // Onset-detection functions, one value per hop, all computed in one pass over the spectrum.
    struct DetectionFunctions {
        std::vector<std::vector<float>> functions;
        double framesPerSecond = kSampleRate / kHopSize;
    };
    // One track fed in pieces, with the same result as compute() on the whole signal: construct,
    // process the signal chunk by chunk in order, finish once. Holds one frame of audio and the
    // per-hop values the tracker needs (13 floats per 11.6 ms hop: about 80 MB for five hours),
    // never the signal itself.
    class Stream {
    public:
        Stream();
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        void process(std::span<const float> chunk);
        Result finish(const RhythmExtractor& extractor);
        DetectionFunctions finishFunctions();

        // Audio samples and per-hop values held now.
        std::size_t retainedSamples() const;
        std::size_t retainedValues() const;

    private:
        struct State;
        std::unique_ptr<State> state_;
    };

    DetectionFunctions detectionFunctions(std::span<const float> signal) const;

    // Tempo, beats and confidence from the detection functions of a track.
    Result beatsOf(const DetectionFunctions& odfs) const;

    // Beat frames of one detection function (empty when it is flat).
    std::vector<double> trackBeats(std::span<const float> odf, double framesPerSecond) const;

    // Information gain between two beat sequences (seconds): entropy deficit of the histogram of
    // normalised timing errors, taken in the direction with the flatter histogram. 0 when either
    // sequence has fewer than two beats.
    static double informationGain(std::span<const double> a, std::span<const double> b);

    // Tempo of a beat sequence from its typical inter-beat interval; 0 for fewer than two beats.
    static double tempoOfBeats(std::span<const double> beats);
};

} // namespace EssentiaBridge
