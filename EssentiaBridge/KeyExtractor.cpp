#include "EssentiaBridge/KeyExtractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "EssentiaBridge/Fft.h"

namespace EssentiaBridge {

namespace {

constexpr double kMinHz = 25.0;
constexpr double kMaxHz = 3500.0;
constexpr int kMaxPeaks = 60;
constexpr float kMagnitudeFloor = 1e-4f;
constexpr double kWindowSemitones = 4.0 / 3.0;

struct Peak {
    double semitones; // relative to A 440 Hz
    double energy;
};

// Key profiles (index 0 = tonic): Krumhansl and Kessler's probe-tone ratings as retuned by Sha'ath for
// recorded popular music, which hold the tonic and the minor third apart from the relative key better
// than the classical tables do (relative-key confusion was our commonest error with those).
constexpr KeyExtractor::Profile kMajorTones = {6.6, 2.0, 3.5, 2.3, 4.6, 4.0, 2.5, 5.2, 2.4, 3.7, 2.3, 3.4};
constexpr KeyExtractor::Profile kMinorTones = {6.5, 2.7, 3.5, 5.4, 2.6, 3.5, 2.5, 5.2, 4.0, 2.7, 4.3, 3.2};

// A played scale degree also sounds its overtones: each degree lends its first four harmonics
// (octave, twelfth, double octave) to the profile, each weaker by 0.6, to match what an HPCP of
// real instruments shows.
KeyExtractor::Profile polyphonic(const KeyExtractor::Profile& tones) {
    KeyExtractor::Profile out{};
    for (int degree = 0; degree < 12; ++degree) {
        double weight = 1.0;
        for (int h = 1; h <= 4; ++h, weight *= 0.6) {
            const int shift = static_cast<int>(std::lround(12.0 * std::log2(static_cast<double>(h))));
            out[(degree + shift) % 12] += tones[degree] * weight;
        }
    }
    return out;
}

const KeyExtractor::Profile& majorProfile() {
    static const KeyExtractor::Profile p = polyphonic(kMajorTones);
    return p;
}

const KeyExtractor::Profile& minorProfile() {
    static const KeyExtractor::Profile p = polyphonic(kMinorTones);
    return p;
}

double pearson(const KeyExtractor::Profile& a, const KeyExtractor::Profile& b, int rotation) {
    double ma = 0, mb = 0;
    for (int i = 0; i < 12; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= 12;
    mb /= 12;
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < 12; ++i) {
        const double x = a[(i + rotation) % 12] - ma, y = b[i] - mb;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// Spectral peaks of every frame, each as (semitones from A 440, energy).
std::vector<std::vector<Peak>> framePeaks(std::span<const float> audio) {
    const int n = static_cast<int>(audio.size());
    const int size = KeyExtractor::kFrameSize;
    const int bins = size / 2 + 1;
    const RealFft& fft = RealFft::ofSize(size);
    std::vector<float> window(size);
    blackmanHarrisWindow(window);
    double windowSum = 0;
    for (float w : window)
        windowSum += w;
    const float scale = static_cast<float>(2.0 / windowSum); // a sine of amplitude A peaks at A

    const double binHz = KeyExtractor::kSampleRate / size;
    const int first = std::max(1, static_cast<int>(std::ceil(kMinHz / binHz)));
    const int last = std::min(bins - 2, static_cast<int>(std::floor(kMaxHz / binHz)));

    FftwBuffer<float> in(size);
    FftwBuffer<fftwf_complex> spectrum(bins);
    std::vector<float> mag(bins);
    std::vector<std::vector<Peak>> frames;
    std::vector<std::pair<float, int>> found;
    for (int start = 0; start < n; start += KeyExtractor::kHopSize) {
        if (start + size <= n) {
            // Whole frames (all but the last) need no bounds test, so the windowing vectorises.
            const float* src = audio.data() + start;
            float* dst = in.data();
            const float* w = window.data();
            for (int i = 0; i < size; ++i)
                dst[i] = src[i] * w[i];
        } else {
            for (int i = 0; i < size; ++i)
                in[i] = start + i < n ? audio[start + i] * window[i] : 0.0f;
        }
        fft.forward(in.data(), spectrum.data());
        {
            // The float squares are exact in double, so this is the correctly rounded length, like
            // hypotf, but without a library call per bin.
            const float* sp = &spectrum[0][0];
            float* m = mag.data();
            for (int k = first - 1; k <= last + 1; ++k) {
                const double re = sp[2 * k], im = sp[2 * k + 1];
                m[k] = static_cast<float>(std::sqrt(re * re + im * im)) * scale;
            }
        }
        found.clear();
        for (int k = first; k <= last; ++k)
            if (mag[k] > kMagnitudeFloor && mag[k] > mag[k - 1] && mag[k] >= mag[k + 1])
                found.emplace_back(mag[k], k);
        if (found.size() > static_cast<std::size_t>(kMaxPeaks)) {
            std::partial_sort(found.begin(), found.begin() + kMaxPeaks, found.end(),
                              [](auto& a, auto& b) { return a.first > b.first; });
            found.resize(kMaxPeaks);
        }
        std::vector<Peak> peaks;
        peaks.reserve(found.size());
        for (auto [m, k] : found) {
            // Parabola through the log magnitudes of the peak bin and its neighbours.
            const double a = std::log(mag[k - 1] + 1e-12), b = std::log(mag[k] + 1e-12),
                         c = std::log(mag[k + 1] + 1e-12);
            const double d = a - 2 * b + c;
            const double shift = d < 0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
            const double amp = std::exp(b - 0.25 * (a - c) * shift);
            const double hz = (k + shift) * binHz;
            peaks.push_back({12.0 * std::log2(hz / 440.0), amp * amp});
        }
        frames.push_back(std::move(peaks));
    }
    return frames;
}

} // namespace

const char* KeyExtractor::keyName(int root) {
    static const char* const names[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    return names[((root % 12) + 12) % 12];
}

KeyExtractor::Profile KeyExtractor::hpcp(std::span<const float> audio) const {
    Profile total{};
    const auto frames = framePeaks(audio);

    // Tuning: the energy-weighted circular mean of every peak's distance from the tempered grid.
    double sx = 0, sy = 0;
    for (const auto& peaks : frames)
        for (const auto& p : peaks) {
            const double angle = 2.0 * std::numbers::pi * p.semitones;
            sx += p.energy * std::cos(angle);
            sy += p.energy * std::sin(angle);
        }
    const double detune = (sx != 0 || sy != 0) ? std::atan2(sy, sx) / (2.0 * std::numbers::pi) : 0.0;

    const double halfWindow = kWindowSemitones / 2.0;
    for (const auto& peaks : frames) {
        if (peaks.empty())
            continue;
        Profile frame{};
        for (const auto& p : peaks) {
            double weight = 1.0;
            for (int h = 1; h <= settings_.harmonics; ++h, weight *= settings_.harmonicDecay) {
                // As the h-th harmonic of a lower note; 9 moves the origin from A to C.
                const double pc = p.semitones - detune - 12.0 * std::log2(static_cast<double>(h)) + 9.0;
                const double base = std::floor(pc);
                for (double b : {base, base + 1.0}) {
                    const double d = pc - b;
                    if (std::abs(d) > halfWindow)
                        continue;
                    const double c = std::cos(std::numbers::pi / 2.0 * d / halfWindow);
                    const int bin = ((static_cast<int>(b) % 12) + 12) % 12;
                    frame[bin] += weight * p.energy * c * c;
                }
            }
        }
        const double peak = *std::max_element(frame.begin(), frame.end());
        if (!(peak > 0))
            continue;
        for (int i = 0; i < 12; ++i) {
            const double v = frame[i] / peak;
            total[i] += v >= settings_.frameFloor ? v : 0.0;
        }
    }
    return total;
}

KeyExtractor::Choice KeyExtractor::bestKey(const Profile& chroma) {
    Choice best{0, false, -2.0};
    for (int root = 0; root < 12; ++root)
        for (bool minor : {false, true}) {
            const double r = pearson(chroma, minor ? minorProfile() : majorProfile(), root);
            if (r > best.correlation)
                best = {root, minor, r};
        }
    return best;
}

KeyExtractor::Result KeyExtractor::compute(std::span<const float> audio) const {
    Result result;
    const Profile chroma = hpcp(audio);
    if (*std::max_element(chroma.begin(), chroma.end()) <= 0)
        return result;
    const Choice c = bestKey(chroma);
    result.key = keyName(c.root);
    result.scale = c.minor ? "minor" : "major";
    result.strength = c.correlation;
    return result;
}

} // namespace EssentiaBridge
