#include "EssentiaBridge/SteadyBeat.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace EssentiaBridge {

namespace {

// Measured on rendered songs with drums (salience 4.9 and periodicity 0.6 at the least), drones
// (salience 2.6 at the most), noise and speech-like bursts (periodicity 0.07 at the most).
constexpr double kMinSalience = 3.5;
constexpr double kMinPeriodicity = 0.25;

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The function less its mean over the 17 frames around each value (0.2 s).
std::vector<double> lessLocalMean(std::span<const float> f) {
    const auto n = static_cast<std::ptrdiff_t>(f.size());
    constexpr std::ptrdiff_t half = 8;
    std::vector<double> sum(f.size() + 1, 0.0);
    for (std::size_t i = 0; i < f.size(); ++i)
        sum[i + 1] = sum[i] + f[i];
    std::vector<double> y(f.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::ptrdiff_t a = std::max<std::ptrdiff_t>(0, i - half), b = std::min(n, i + half + 1);
        const double mean = (sum[static_cast<std::size_t>(b)] - sum[static_cast<std::size_t>(a)]) /
                            static_cast<double>(b - a);
        y[static_cast<std::size_t>(i)] = f[static_cast<std::size_t>(i)] - mean;
    }
    return y;
}

// Mean over the beats of the function's peak within a frame of each beat, over the function's mean.
double salienceOf(std::span<const float> f, std::span<const double> beatFrames) {
    const auto n = static_cast<std::ptrdiff_t>(f.size());
    double total = 0;
    for (const float v : f)
        total += v;
    if (n == 0 || beatFrames.empty() || !(total > 0))
        return 0;
    double onBeats = 0;
    for (const double b : beatFrames) {
        const auto at = static_cast<std::ptrdiff_t>(std::lround(b));
        double peak = 0;
        for (std::ptrdiff_t t = std::max<std::ptrdiff_t>(0, at - 1); t <= std::min(n - 1, at + 1); ++t)
            peak = std::max(peak, static_cast<double>(f[static_cast<std::size_t>(t)]));
        onBeats += peak;
    }
    return (onBeats / static_cast<double>(beatFrames.size())) / (total / static_cast<double>(n));
}

// Correlation of the function (less its local mean, so that a swell of level is not taken for a
// repetition) with itself one beat earlier, over windows of about six seconds, each at the beat
// interval of the tracker's beats inside it: a tempo that drifts or changes keeps its periodicity,
// and no window depends on where the beats were placed, only on how far apart. The best of three
// lags a frame apart, since beats lie on whole frames.
double periodicityOf(std::span<const float> f, std::span<const double> beatFrames) {
    const auto n = static_cast<std::ptrdiff_t>(f.size());
    if (beatFrames.size() < 3 || n < 3)
        return 0;
    const std::vector<double> y = lessLocalMean(f);
    constexpr std::ptrdiff_t window = 512;
    double cross = 0, energy = 0;
    std::size_t first = 0; // the first beat inside the window
    for (std::ptrdiff_t start = 0; start < n; start += window) {
        const std::ptrdiff_t end = std::min(n, start + window);
        while (first < beatFrames.size() && beatFrames[first] < static_cast<double>(start))
            ++first;
        std::vector<double> intervals;
        for (std::size_t k = first + 1; k < beatFrames.size() && beatFrames[k] < static_cast<double>(end);
             ++k)
            intervals.push_back(beatFrames[k] - beatFrames[k - 1]);
        if (intervals.size() < 2)
            continue;
        const auto lag = static_cast<std::ptrdiff_t>(std::lround(median(std::move(intervals))));
        double bestCross = 0, windowEnergy = 0;
        for (std::ptrdiff_t t = start; t < end; ++t)
            windowEnergy += y[static_cast<std::size_t>(t)] * y[static_cast<std::size_t>(t)];
        for (std::ptrdiff_t l = std::max<std::ptrdiff_t>(1, lag - 1); l <= lag + 1; ++l) {
            double c = 0;
            for (std::ptrdiff_t t = std::max(start, l); t < end; ++t)
                c += y[static_cast<std::size_t>(t)] * y[static_cast<std::size_t>(t - l)];
            bestCross = std::max(bestCross, c);
        }
        cross += bestCross;
        energy += windowEnergy;
    }
    return energy > 0 ? cross / energy : 0;
}

} // namespace

BeatEvidence beatEvidence(const std::vector<std::vector<float>>& functions,
                          std::span<const double> beatFrames, double framesPerSecond) {
    BeatEvidence e;
    if (functions.empty() || !(framesPerSecond > 0))
        return e;
    e.seconds = static_cast<double>(functions.front().size()) / framesPerSecond;
    std::vector<double> salience, periodicity;
    for (const auto& f : functions) {
        salience.push_back(salienceOf(f, beatFrames));
        periodicity.push_back(periodicityOf(f, beatFrames));
    }
    e.salience = median(std::move(salience));
    e.periodicity = median(std::move(periodicity));
    return e;
}

bool holdsSteadyBeat(const BeatEvidence& e) {
    return e.seconds >= kMinSteadyBeatSeconds && e.salience >= kMinSalience &&
           e.periodicity >= kMinPeriodicity;
}

} // namespace EssentiaBridge
