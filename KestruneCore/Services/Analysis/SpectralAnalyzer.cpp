/*
 * Estimates the frequency above which a recording's spectrum falls away. Each window is weighted,
 * transformed and turned into decibel levels, which are smoothed for a cut-off of its own and also
 * summed unsmoothed. The mean of those sums is smoothed once more and gives the reported cut-off,
 * peak, floor and display points, while the spread of the per-window cut-offs sets the confidence.
 * The constructor prepares the window table and the plan; the analysis itself works on local
 * buffers.
 */
#include "KestruneCore/Services/Analysis/SpectralAnalyzer.h"

#include "EssentiaBridge/Fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace KestruneCore {

// The process-wide FFT of this size: plans are made once, under the planner lock that every FFT
// user of the process shares (FFTW's planner is not thread-safe), and executed without a lock.
struct SpectralAnalyzer::Plan {
    const EssentiaBridge::RealFft* fft;
};

SpectralAnalyzer::SpectralAnalyzer(Settings settings) : settings_(settings) {
    const int n = settings_.fftSize;
    // A power of two has a single bit set, so n & (n - 1) is zero: 8 & 7 gives 0, but 12 & 11
    // gives 8.
    if (n < 2 || (n & (n - 1)) != 0)
        throw std::invalid_argument("SpectralAnalyzer: fftSize must be a power of two of at least 2");
    log2n_ = static_cast<unsigned>(std::log2(static_cast<float>(n)));
    halfN_ = n / 2;
    hannWindow_.resize(static_cast<std::size_t>(n));
    // A plain Hann window has a mean square of 3/8; the factor sqrt(8/3) brings it to 1, so
    // windowing keeps the average power of steady noise.
    const double scale = std::sqrt(8.0 / 3.0) * 0.5;
    for (int i = 0; i < n; ++i)
        hannWindow_[static_cast<std::size_t>(i)] =
            static_cast<float>(scale * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
    plan_ = std::make_shared<Plan>(Plan{&EssentiaBridge::RealFft::ofSize(n)});
}

SpectralAnalyzer::~SpectralAnalyzer() = default;

std::vector<float> SpectralAnalyzer::magnitudeSpectrumDB(std::span<const float> samples) const {
    const auto n = static_cast<std::size_t>(settings_.fftSize);
    EssentiaBridge::FftwBuffer<float> frame(n);
    EssentiaBridge::FftwBuffer<fftwf_complex> spectrum(n / 2 + 1);
    // Samples past fftSize are ignored; a shorter window is padded with zeros below.
    const std::size_t used = std::min(n, samples.size());
    for (std::size_t i = 0; i < used; ++i)
        frame[i] = samples[i] * hannWindow_[i];
    std::fill(frame.data() + used, frame.data() + n, 0.0f);
    plan_->fft->forward(frame.data(), spectrum.data());

    std::vector<float> levels(static_cast<std::size_t>(halfN_));
    levels[0] = -200.0f; // the packed layout mixes DC and Nyquist into bin 0
    for (std::size_t k = 1; k < levels.size(); ++k) {
        const float re = spectrum[k][0], im = spectrum[k][1];
        // The factor 4 doubles the amplitude, which raises each level by about 6 dB.
        const float power = 4.0f * (re * re + im * im);
        const float db = 10.0f * std::log10(power);
        // Zero power gives minus infinity, which would spoil every running sum and average it
        // entered, so it becomes -200.
        levels[k] = std::isfinite(db) ? db : -200.0f;
    }
    return levels;
}

// Centred moving average in linear time, by a running sum over a sliding span. The span reaches
// window / 2 bins to each side, so a window of 4 averages 5 bins. At the edges it shrinks and the
// divisor with it: with a window of 5, bin 0 is the mean of bins 0 to 2. A window of 1 or less, or
// one as long as the input, returns the levels unchanged.
std::vector<float> SpectralAnalyzer::smooth(std::span<const float> levels, int window) {
    const auto count = static_cast<long>(levels.size());
    if (window <= 1 || window >= count)
        return {levels.begin(), levels.end()};
    const long half = window / 2;
    std::vector<float> out(levels.size());
    float sum = 0;
    long lo = 0, hi = -1; // current span [lo, hi]
    for (long i = 0; i < count; ++i) {
        const long wantHi = std::min(count - 1, i + half);
        const long wantLo = std::max(0L, i - half);
        // The span grows before it shrinks, and the sum matches [lo, hi] again before the
        // division.
        while (hi < wantHi)
            sum += levels[static_cast<std::size_t>(++hi)];
        while (lo < wantLo)
            sum -= levels[static_cast<std::size_t>(lo++)];
        out[static_cast<std::size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

// Inclusive bin range of the peak search, clamped to the spectrum. Start can reach or pass end
// when the spectrum stops below the minimum frequency, so callers test start < end before using
// it.
std::pair<long, long> SpectralAnalyzer::band(std::size_t levels, double binWidthHz) const {
    const long start = std::max(0L, static_cast<long>(settings_.peakSearchMinHz / binWidthHz));
    const long end =
        std::min(static_cast<long>(levels) - 1, static_cast<long>(settings_.peakSearchMaxHz / binWidthHz));
    return {start, end};
}

// Takes the peak inside the search band, then walks down from the topmost bin to the first level
// above peak minus the relative threshold. That walk covers the whole spectrum, so the cut-off may
// lie outside the band. The result is rounded to 500 Hz: with 10 Hz bins, bin 1612 is 16120 Hz, or
// 32.24 steps, and gives 16000. Zero means no cut-off was found.
std::int64_t SpectralAnalyzer::findCutoff(std::span<const float> smoothedDB, double binWidthHz) const {
    if (smoothedDB.empty())
        return 0;
    const auto [start, end] = band(smoothedDB.size(), binWidthHz);
    if (start >= end)
        return 0;
    float peak = -200.0f;
    for (long k = start; k <= end; ++k)
        peak = std::max(peak, smoothedDB[static_cast<std::size_t>(k)]);
    // With a peak this low, the threshold would only pick out a bin of near silence.
    if (peak < -80.0f)
        return 0;
    const float threshold = peak - static_cast<float>(settings_.peakRelativeThresholdDB);
    for (long d = static_cast<long>(smoothedDB.size()) - 1; d >= 0; --d)
        if (smoothedDB[static_cast<std::size_t>(d)] > threshold)
            return static_cast<std::int64_t>(std::round(binWidthHz * static_cast<double>(d) / 500.0)) * 500;
    return 0;
}

std::pair<double, double> SpectralAnalyzer::peakAndFloor(std::span<const float> smoothedDB,
                                                         double binWidthHz) const {
    if (smoothedDB.empty())
        return {-120.0, -120.0};
    const auto [start, end] = band(smoothedDB.size(), binWidthHz);
    float peak = -200.0f;
    if (start < end)
        for (long k = start; k <= end; ++k)
            peak = std::max(peak, smoothedDB[static_cast<std::size_t>(k)]);
    // Bin 0 is left out because its level is a fixed -200 before smoothing, not a measurement.
    std::vector<float> sorted(smoothedDB.begin() + 1, smoothedDB.end());
    if (sorted.empty())
        return {peak, -120.0};
    const std::size_t m = sorted.size();
    // The floor is the 10th percentile of the levels: of 4095 bins, the one at index 409 in
    // ascending order. nth_element places just that one, without a full sort.
    const std::size_t at = std::min(m / 10, m - 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
    return {peak, sorted[at]};
}

// High needs every requested window used and cut-offs within 1000 Hz. Three of three windows at
// 16000, 16500 and 17000 give high; the same cut-offs from three of four give medium. A single
// window is low, having nothing to agree with.
AnalysisConfidence SpectralAnalyzer::computeConfidence(std::span<const std::int64_t> cutoffs, int usedCount,
                                                       int requested) {
    if (usedCount <= 1 || cutoffs.empty())
        return AnalysisConfidence::low;
    const auto [lo, hi] = std::minmax_element(cutoffs.begin(), cutoffs.end());
    const std::int64_t spread = *hi - *lo;
    if (usedCount == requested && spread <= 1000)
        return AnalysisConfidence::high;
    if (spread <= 3000)
        return AnalysisConfidence::medium;
    return AnalysisConfidence::low;
}

std::vector<SpectrumPoint> SpectralAnalyzer::downsample(std::span<const float> smoothedDB, double binWidthHz,
                                                        int targetCount) {
    std::vector<SpectrumPoint> points;
    if (targetCount <= 0 || smoothedDB.empty())
        return points;
    const std::size_t count = smoothedDB.size();
    // Whole-number division rounds the step down, so the result can exceed targetCount: 4096 bins
    // for 300 points give a step of 13 and 316 points.
    const std::size_t step =
        count < static_cast<std::size_t>(targetCount) ? 1 : count / static_cast<std::size_t>(targetCount);
    for (std::size_t bin = 0; bin < count; bin += step)
        points.push_back({binWidthHz * static_cast<double>(bin), static_cast<double>(smoothedDB[bin])});
    return points;
}

std::optional<SpectralResult> SpectralAnalyzer::analyze(std::span<const PCMWindow> windows) const {
    if (windows.empty())
        return std::nullopt;
    const double referenceRate = windows.front().sampleRate;
    const double binWidth = referenceRate / settings_.fftSize;

    std::vector<double> sum(static_cast<std::size_t>(halfN_), 0.0);
    SpectralResult result;
    int used = 0;
    for (const PCMWindow& w : windows) {
        // Bins of another rate stand for other frequencies and can't be summed with these. A
        // skipped window still counts as requested, which rules out high confidence.
        if (w.sampleRate != referenceRate)
            continue;
        const std::vector<float> levels = magnitudeSpectrumDB(w.samples);
        if (levels.empty())
            continue;
        for (std::size_t k = 0; k < levels.size(); ++k)
            sum[k] += levels[k];
        result.perWindowCutoffsHz.push_back(findCutoff(smooth(levels, settings_.smoothingBins), binWidth));
        ++used;
    }
    if (used == 0)
        return std::nullopt;

    std::vector<float> average(sum.size());
    // This averages decibels, not power, so one loud window weighs less than it would in a power
    // mean.
    for (std::size_t k = 0; k < sum.size(); ++k)
        average[k] = static_cast<float>(sum[k] / used);
    const std::vector<float> smoothed = smooth(average, settings_.smoothingBins);

    result.cutoffHz = findCutoff(smoothed, binWidth);
    std::tie(result.peakMagnitudeDB, result.noiseFloorDB) = peakAndFloor(smoothed, binWidth);
    result.analyzedWindows = used;
    result.confidence = computeConfidence(result.perWindowCutoffsHz, used, static_cast<int>(windows.size()));
    result.smoothedSpectrum = downsample(smoothed, binWidth, settings_.displayPointCount);
    return result;
}

} // namespace KestruneCore
