#pragma once

#include "KestruneCore/Models/AnalysisConfidence.h"
#include "KestruneCore/Models/SpectrumPoint.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace KestruneCore {

struct SpectralResult {
    // Cut-off of the averaged spectrum, a multiple of 500 Hz; 0 when none was found.
    std::int64_t cutoffHz = 0;
    double peakMagnitudeDB = 0;
    double noiseFloorDB = 0;
    std::int64_t analyzedWindows = 0;
    AnalysisConfidence confidence = AnalysisConfidence::low;
    std::vector<std::int64_t> perWindowCutoffsHz;
    std::vector<SpectrumPoint> smoothedSpectrum;

    bool operator==(const SpectralResult&) const = default;
};

// Finds where lossy encoding cut the top of the spectrum: the power spectra (in dB) of a few
// windows are averaged and smoothed, and the cut-off is the highest frequency within a fixed
// distance of the loudest level in the musical band.
//
// Levels follow a fixed scale that the thresholds assume: normalised Hann window, bin powers
// |2X[k]|^2 of the plain DFT X, bin 0 forced to -200 dB, 10 log10 of power, non-finite -> -200.
// One analyser serves any number of threads at once: it is immutable after construction.
class SpectralAnalyzer {
public:
    struct Settings {
        // A power of two, at least 2.
        int fftSize = 8192;
        int smoothingBins = 21;
        double peakRelativeThresholdDB = 40.0;
        double peakSearchMinHz = 1000.0;
        double peakSearchMaxHz = 16000.0;
        int displayPointCount = 256;

        static Settings defaults() { return {}; }
        bool operator==(const Settings&) const = default;
    };

    // Throws std::invalid_argument when fftSize is not a power of two of at least 2.
    explicit SpectralAnalyzer(Settings settings = Settings::defaults());
    ~SpectralAnalyzer();
    SpectralAnalyzer(const SpectralAnalyzer&) = delete;
    SpectralAnalyzer& operator=(const SpectralAnalyzer&) = delete;

    const Settings& settings() const { return settings_; }
    int halfN() const { return halfN_; }

    // Nothing when the list is empty or no window could be used.
    std::optional<SpectralResult> analyze(std::span<const PCMWindow> windows) const;

    // The steps, exposed for tests and for callers that hold spectra of their own.
    std::vector<float> magnitudeSpectrumDB(std::span<const float> samples) const;
    static std::vector<float> smooth(std::span<const float> levels, int window);
    std::int64_t findCutoff(std::span<const float> smoothedDB, double binWidthHz) const;
    std::pair<double, double> peakAndFloor(std::span<const float> smoothedDB, double binWidthHz) const;
    static AnalysisConfidence computeConfidence(std::span<const std::int64_t> perWindowCutoffsHz,
                                                int usedCount, int requested);
    static std::vector<SpectrumPoint> downsample(std::span<const float> smoothedDB, double binWidthHz,
                                                 int targetCount);

private:
    std::pair<long, long> band(std::size_t levels, double binWidthHz) const;

    Settings settings_;
    unsigned log2n_;
    int halfN_;
    std::vector<float> hannWindow_;
    struct Plan;
    std::shared_ptr<Plan> plan_;
};

} // namespace KestruneCore
