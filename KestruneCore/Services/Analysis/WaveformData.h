#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace KestruneCore {

struct WaveformComputation;

// A file's three-band waveform: one point per fixed run of frames (the hop), each with the
// strength of the low, middle and high bands and the hop's sample peak, all scaled to 0...1.
struct WaveformData {
    struct Point {
        // The three bands share one scale per file; the peak has its own.
        float low = 0;
        float mid = 0;
        float high = 0;
        float peak = 0;
        bool operator==(const Point&) const = default;
    };

    std::vector<Point> points;
    // The whole file's length in frames over its sample rate.
    double durationSeconds = 0;
    double lowMaxHz = 250;
    double midMaxHz = 2500;

    bool operator==(const WaveformData&) const = default;

    // How a file of `frames` frames at `sampleRate` is cut into points for `targetPointCount`
    // (values below 1 count as 1).
    struct Layout {
        std::int64_t framesPerPoint = 0;
        std::int64_t hop = 0;
        int fftSize = 0;
        int lowEnd = 0;
        int midEnd = 0;
        std::int64_t pointCount = 0;
        std::int64_t hopsPerRead = 0;
        std::int64_t readFrames = 0;
        bool operator==(const Layout&) const = default;
    };
    static Layout layout(std::int64_t frames, double sampleRate, int targetPointCount);

    // Decodes the file once, in order, in bounded memory.
    static WaveformComputation compute(const std::filesystem::path& file, int targetPointCount);
};

// The outcome of one computation: no data when the file cannot be read at all; `complete` false
// when a read error cut it short (the points after it stay 0).
struct WaveformComputation {
    std::optional<WaveformData> data;
    bool complete = false;
};

} // namespace KestruneCore
