#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace KestruneCore {

class FFmpegSourceReader;

// One short stretch of mono audio taken from the body of a file.
struct PCMWindow {
    std::vector<float> samples;
    double sampleRate = 0;
    // Frame index in the file (at sampleRate) of samples[0].
    std::int64_t startFrame = 0;
    float rms = 0;

    double nyquistHz() const { return sampleRate * 0.5; }
    bool operator==(const PCMWindow&) const = default;
};

// Turns audio files into sample data for the analysers. Holds no state beyond its settings;
// every call opens the file anew, so one decoder may be used from many threads at once.
//
// Two ways into a file:
//  - decodeWindows: a handful of short mono windows at the file's own rate, found by seeking
//    (never a whole-file decode). Positions are sample-exact: window.samples[i] is frame
//    window.startFrame + i of the same file decoded whole at its own rate.
//  - decodeMono / decodeMonoSegment: one pass over the file (or a centred segment) that yields
//    mono float at the caller's rate. The same pass can hand out the file's own channels at
//    its own rate (see DecodeOptions), so that loudness (which must see every channel) and the
//    mono analysers (tempo, key, fingerprint) share one decode.
//
// Every error of the decoder itself is AnalyserError::fileUnreadable with the file's path;
// cancellation through DecodeOptions::stop throws AnalyserError::cancelled.
class AudioDecoder {
public:
    struct Settings {
        // Values below 1 count as 1.
        int windowCount = 5;
        double windowSeconds = 1.0;
        // Fraction of the frames at the start that no nominal window position falls into.
        double skipHeadFraction = 0.1;
        // Fraction of the frames at the end that no window reaches into.
        double skipTailFraction = 0.1;
        // A window whose RMS is below this is silent.
        float silenceRMSThreshold = 0.001f;
        // Further reads after a silent or failed read of one window; not negative.
        int retryAttempts = 4;

        // The default values (the member initialisers above).
        static Settings defaults() { return {}; }
        bool operator==(const Settings&) const = default;
    };

    // Decoded mono audio, plus what the pass saw of the source.
    struct DecodedFile {
        // Mono samples at sampleRate: the mean of the file's channels (1/n each), resampled.
        std::vector<float> samples;
        // Always the rate the caller asked for.
        double sampleRate = 0;

        // The source as it was decoded: its own channel count and rate.
        int channels = 0;
        double nativeSampleRate = 0;
        // Native-rate frame index of the first decoded frame (0 for whole files; the
        // segment's start for decodeMonoSegment).
        std::int64_t sourceStartFrame = 0;
        // Native-rate frames that went into the result.
        std::int64_t sourceFrameCount = 0;
        // The file's own channels, interleaved, at nativeSampleRate; filled only when
        // DecodeOptions::keepNativeChannels is set (a 60-minute 48 kHz stereo file is
        // 1.4 GB this way: prefer DecodeOptions::nativeSink for long files).
        std::vector<float> nativeSamples;

        // A read or decode error cut the file short: samples hold only the audio before it.
        // Analyses of the partial audio must not be stored as the file's own.
        bool truncated = false;

        // With DecodeOptions::cutWindows: the windows decodeWindows gives, cut from this pass at the
        // same positions (nothing for a file decodeWindows cannot position in, which it decodes
        // whole instead). Lossy files may differ from decodeWindows in the last bits: its reads after a
        // seek start the decoder cold.
        std::optional<std::vector<PCMWindow>> windows;

        bool operator==(const DecodedFile&) const = default;
    };

    // Receives the file's own channels, interleaved, at the file's own rate, chunk after
    // chunk in file order during the decode (bounded memory: at most 0.4 s per call; every chunk
    // but the last is four tenths of a second of llround(rate / 10) frames each, so that per-100 ms
    // sums never straddle two calls). frames = interleaved.size() / channels. The span is valid
    // only during the call.
    using NativeSink =
        std::function<void(std::span<const float> interleaved, int channels, double sampleRate)>;

    // Receives the mono samples at the caller's rate, chunk after chunk in file order during the
    // decode. The span is valid only during the call.
    using MonoSink = std::function<void(std::span<const float> mono)>;

    struct DecodeOptions {
        // Checked before every chunk; a stop request throws AnalyserError::cancelled.
        std::stop_token stop;
        // Streamed mono samples (see MonoSink); may be empty.
        MonoSink monoSink;
        // Also keep the mono samples in DecodedFile::samples. Off with a monoSink, the decode holds
        // under a second of audio whatever the file's length.
        bool keepMono = true;
        // Streamed native channels (see NativeSink); may be empty.
        NativeSink nativeSink;
        // Also keep the native channels in DecodedFile::nativeSamples.
        bool keepNativeChannels = false;
        // Also cut DecodedFile::windows out of the pass (whole-file decodes only). Holds the
        // windows' samples and no more than the retries of a silent window need.
        bool cutWindows = false;
    };

    AudioDecoder() = default;
    explicit AudioDecoder(Settings settings) : settings_(settings) {}

    const Settings& settings() const { return settings_; }

    // Windows in ascending order of their nominal position, at most windowCount of them; may
    // be empty. Throws only when the file cannot be opened at all.
    std::vector<PCMWindow> decodeWindows(const std::filesystem::path& url) const;

    // The whole file as mono at targetSampleRate.
    DecodedFile decodeMono(const std::filesystem::path& url, double targetSampleRate,
                           const DecodeOptions& options) const;
    DecodedFile decodeMono(const std::filesystem::path& url, double targetSampleRate) const;
    // The same from a reader just opened on the file (nothing read from it yet), so that one opening
    // serves whoever took the container's facts from it and the decode.
    DecodedFile decodeMono(FFmpegSourceReader&& reader, const std::filesystem::path& url,
                           double targetSampleRate, const DecodeOptions& options) const;

    // At most `seconds` seconds from the middle of the file as mono at targetSampleRate.
    DecodedFile decodeMonoSegment(const std::filesystem::path& url, double targetSampleRate, double seconds,
                                  const DecodeOptions& options) const;
    DecodedFile decodeMonoSegment(const std::filesystem::path& url, double targetSampleRate,
                                  double seconds) const;

    // Mean of the channels (1/n each, in channel order, float arithmetic) of an interleaved buffer.
    static std::vector<float> mixToMono(std::span<const float> interleaved, int channels);
    // sqrt(sum x^2 / n) in float arithmetic; 0 for an empty list.
    static float computeRMS(std::span<const float> samples);

private:
    // Cuts windows out of a whole decoded file (the path for files that cannot be positioned).
    std::vector<PCMWindow> windowsFromSamples(std::span<const float> samples, double sampleRate) const;

    Settings settings_;
};

} // namespace KestruneCore
