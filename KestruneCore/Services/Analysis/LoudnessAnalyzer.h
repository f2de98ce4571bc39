#pragma once

#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace KestruneCore {

struct LoudnessResult {
    // Integrated loudness, LUFS; -70.0 when too short or too quiet for the gates.
    double integratedLUFS = -70.0;
    // True peak, dB relative to full scale; -120.0 without audio, -140.0 for digital silence.
    double truePeakDBTP = -120.0;

    bool operator==(const LoudnessResult&) const = default;
};

// Integrated loudness after ITU-R BS.1770-4 (K-weighting, 400 ms blocks every 100 ms, absolute gate
// at -70 LUFS, relative gate 10 LU below) over every channel of the source with the standard channel
// weights, and true peak by 4x oversampling through a polyphase interpolation filter.
//
// The meter is fed chunk by chunk, so a file of any length is measured in bounded memory: it keeps
// one energy per 100 ms, the filter states and a few samples of history per channel.
class LoudnessMeter {
public:
    // channels >= 1; sampleRate >= 10 Hz (anything lower is clamped there).
    LoudnessMeter(int channels, double sampleRate);

    // Interleaved frames of all channels; a trailing partial frame is ignored.
    void addInterleaved(std::span<const float> interleaved);

    LoudnessResult result() const;

    int channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    std::int64_t frameCount() const { return frames_; }

    // BS.1770-4 weight of each channel for a source of `channels` channels in FFmpeg's default
    // layout order (the LFE channel counts 0, surround channels 1.41).
    static std::vector<double> channelWeights(int channels);

    // Number of taps of each interpolation phase.
    static constexpr int kTruePeakTaps = 16;

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    struct ChannelState {
        // Direct form I histories: the last two inputs (x), shelf outputs (y) and K-weighted outputs (z).
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
        // The last kTruePeakTaps - 1 input samples, for the interpolation filter.
        std::array<float, kTruePeakTaps - 1> history{};
    };

    void filterAndAccumulate(std::span<const float> interleaved, std::size_t frames);
    void updateTruePeak(std::span<const float> interleaved, std::size_t frames);
    // Largest magnitude of the 4x-oversampled points between buffer[i + 7] and buffer[i + 8] for i
    // below `outputs`, one row of kTruePeakTaps coefficients per interpolation phase.
    static float interpolatedPeak(const float* buffer, std::size_t outputs,
                                  const float (*coefficients)[kTruePeakTaps]);

    int channels_;
    double sampleRate_;
    std::vector<double> weights_;
    Biquad shelf_{};
    Biquad highPass_{};
    std::vector<ChannelState> state_;

    std::size_t hopLength_;
    std::size_t hopFill_ = 0;
    double hopEnergy_ = 0;
    // Channel-weighted sum of squared K-weighted samples per completed 100 ms hop.
    std::vector<double> hopEnergies_;

    std::int64_t frames_ = 0;
    float samplePeak_ = 0;
    float interpolatedPeak_ = 0;

    // Scratch buffers reused between chunks.
    std::vector<double> hopSums_;   // this chunk's energy per hop it touches
    std::vector<float> stretchMax_; // per stretch of this chunk, per channel
    std::vector<float> peakBuffer_;
};

// One-shot measurement of decoded audio. Measures the source's own channels when the decode kept them
// (AudioDecoder::DecodeOptions::keepNativeChannels), otherwise the mono samples at their rate.
class LoudnessAnalyzer {
public:
    LoudnessResult analyze(const AudioDecoder::DecodedFile& file) const;

    static LoudnessResult measure(std::span<const float> interleaved, int channels, double sampleRate);
};

} // namespace KestruneCore
