#include "EssentiaBridge/KeyExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "EssentiaBridge/Fft.h"
#include "EssentiaBridge/VectorLog.h"

namespace EssentiaBridge {

namespace {

constexpr double kMinHz = 25.0;
constexpr double kMaxHz = 3500.0;
constexpr int kMaxPeaks = 60;
constexpr float kMagnitudeFloor = 1e-4f;
constexpr double kWindowSemitones = 4.0 / 3.0;
// Peaks up to here are bass notes, counted again (as themselves, without overtone guesses) in a
// profile of the bass register.
constexpr double kBassMaxHz = 160.0;
// The bass register's say in the choice of key, against the whole mix's correlation.
constexpr double kBassWeight = 0.15;
// Where a mix has little to tell the modes apart (no clear third, as in power chords or a bass and
// a lead on the root), the major profile's sharper contrast correlates better with what is there:
// a chroma of root and fifth alone scores about 0.07 higher as major than as minor. This allowance
// takes back part of that lead, so that such a mix is called minor, the commoner mode in dance and
// popular music; a mix with a real major third still scores major by more than this.
constexpr double kMinorAllowance = 0.04;

struct Peak {
    double semitones; // relative to A 440 Hz
    // The peak's amplitude, not its energy: squared, a loud bass or lead would drown the quieter
    // sustained chord tones that carry the mode (the third) under the per-frame floor.
    double magnitude;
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

// Spectral peaks of one frame at a time, each as (semitones from A 440, magnitude). Frames start at
// multiples of the hop; a frame that runs past the end of the signal is padded with silence.
typedef float V8f __attribute__((vector_size(32)));
typedef std::int32_t V8i __attribute__((vector_size(32)));

class PeakFinder {
public:
    static constexpr int size = KeyExtractor::kFrameSize;
    static constexpr int bins = size / 2 + 1;

    PeakFinder() {
        blackmanHarrisWindow(window_);
        double windowSum = 0;
        for (float w : window_)
            windowSum += w;
        scale_ = static_cast<float>(2.0 / windowSum); // a sine of amplitude A peaks at A
        first_ = std::max(1, static_cast<int>(std::ceil(kMinHz / binHz_)));
        last_ = std::min(bins - 2, static_cast<int>(std::floor(kMaxHz / binHz_)));
    }

    // The peaks of the frame whose first `available` samples are at `frame` (the rest silence).
    // Also built for AVX2 (no FMA, so every operation rounds as in the baseline build).
    __attribute__((target_clones("default", "avx2"))) std::vector<Peak> peaks(const float* frame,
                                                                              int available) {
        if (available >= size) {
            // Whole frames (all but the last) need no bounds test, so the windowing vectorises.
            float* dst = in_.data();
            const float* w = window_.data();
            for (int i = 0; i < size; ++i)
                dst[i] = frame[i] * w[i];
        } else {
            for (int i = 0; i < size; ++i)
                in_[i] = i < available ? frame[i] * window_[i] : 0.0f;
        }
        const float scale = scale_;
        const double binHz = binHz_;
        const int first = first_, last = last_;
        std::vector<float>& mag = mag_;
        std::vector<std::pair<float, int>>& found = found_;
        auto& spectrum = spectrum_;
        auto& in = in_;
        const RealFft& fft = fft_;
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
        {
            // Eight bins compared at a time; few are peaks, so the bins are looked at one by one only
            // where one is.
            const auto isPeak = [&](int k) {
                return mag[k] > kMagnitudeFloor && mag[k] > mag[k - 1] && mag[k] >= mag[k + 1];
            };
            const float* m = mag.data();
            int k = first;
            for (; k + 8 <= last + 1; k += 8) {
                V8f here, below, above;
                std::memcpy(&here, m + k, sizeof here);
                std::memcpy(&below, m + k - 1, sizeof below);
                std::memcpy(&above, m + k + 1, sizeof above);
                const V8f floor = {kMagnitudeFloor, kMagnitudeFloor, kMagnitudeFloor, kMagnitudeFloor,
                                   kMagnitudeFloor, kMagnitudeFloor, kMagnitudeFloor, kMagnitudeFloor};
                const V8i hit = (here > floor) & (here > below) & (here >= above);
                V8i none = {};
                if (std::memcmp(&hit, &none, sizeof hit) == 0)
                    continue;
                for (int j = 0; j < 8; ++j)
                    if (hit[j])
                        found.emplace_back(m[k + j], k + j);
            }
            for (; k <= last; ++k)
                if (isPeak(k))
                    found.emplace_back(mag[k], k);
        }
        if (found.size() > static_cast<std::size_t>(kMaxPeaks)) {
            std::partial_sort(found.begin(), found.begin() + kMaxPeaks, found.end(),
                              [](auto& a, auto& b) { return a.first > b.first; });
            found.resize(kMaxPeaks);
        }
        // Log magnitudes of each kept peak's bin and its neighbours, in one vector loop instead of
        // three libm calls per peak.
        double* level = level_.data();
        for (std::size_t i = 0; i < found.size(); ++i)
            for (int j = 0; j < 3; ++j)
                level[3 * i + static_cast<std::size_t>(j)] = mag[found[i].second - 1 + j] + 1e-12;
        logsOf(level, logMag_.data(), 3 * found.size());
        std::vector<Peak> peaks(found.size());
        // The frequency of each peak over 440 Hz goes through the same vector logarithm.
        double* ratio = level;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const int k = found[i].second;
            // Parabola through the log magnitudes of the peak bin and its neighbours.
            const double a = logMag_[3 * i], b = logMag_[3 * i + 1], c = logMag_[3 * i + 2];
            const double d = a - 2 * b + c;
            const double shift = d < 0 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
            peaks[i].magnitude = std::exp(b - 0.25 * (a - c) * shift);
            ratio[i] = (k + shift) * binHz / 440.0;
        }
        logsOf(ratio, logMag_.data(), found.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            peaks[i].semitones = logMag_[i] * (12.0 / std::numbers::ln2);
        return peaks;
    }

private:
    const RealFft& fft_ = RealFft::ofSize(size);
    std::vector<float> window_ = std::vector<float>(size);
    float scale_ = 0;
    const double binHz_ = KeyExtractor::kSampleRate / size;
    int first_ = 0, last_ = 0;
    FftwBuffer<float> in_ = FftwBuffer<float>(size);
    FftwBuffer<fftwf_complex> spectrum_ = FftwBuffer<fftwf_complex>(bins);
    std::vector<float> mag_ = std::vector<float>(bins);
    std::vector<double> level_ = std::vector<double>(3 * kMaxPeaks), logMag_ = level_;
    std::vector<std::pair<float, int>> found_;
};

} // namespace

const char* KeyExtractor::keyName(int root) {
    static const char* const names[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    return names[((root % 12) + 12) % 12];
}

namespace {

// cos(x) for |x| <= pi/2: the Taylor series to x^20, whose remainder there (below 2e-17) lies under
// the rounding of the result. Inline and branch-free instead of a libm call per peak and harmonic,
// which was the largest cost of the key profile.
inline double cosWithinQuarterTurn(double x) {
    // (-1)^k / (2k)! from k = 10 down to 0.
    static constexpr double kTerms[] = {1.0 / 2432902008176640000.0,
                                        -1.0 / 6402373705728000.0,
                                        1.0 / 20922789888000.0,
                                        -1.0 / 87178291200.0,
                                        1.0 / 479001600.0,
                                        -1.0 / 3628800.0,
                                        1.0 / 40320.0,
                                        -1.0 / 720.0,
                                        1.0 / 24.0,
                                        -1.0 / 2.0,
                                        1.0};
    const double z = x * x;
    double c = 0;
    for (const double t : kTerms)
        c = c * z + t;
    return c;
}

// sin(x) for |x| <= pi/4: the Taylor series to x^19, whose remainder there lies under the rounding of
// the result.
inline double sinWithinEighthTurn(double x) {
    // (-1)^k / (2k+1)! from k = 9 down to 0.
    static constexpr double kTerms[] = {-1.0 / 121645100408832000.0,
                                        1.0 / 355687428096000.0,
                                        -1.0 / 1307674368000.0,
                                        1.0 / 6227020800.0,
                                        -1.0 / 39916800.0,
                                        1.0 / 362880.0,
                                        -1.0 / 5040.0,
                                        1.0 / 120.0,
                                        -1.0 / 6.0,
                                        1.0};
    const double z = x * x;
    double s = 0;
    for (const double t : kTerms)
        s = s * z + t;
    return s * x;
}

// cosines[i] and sines[i] of the angle of turns[i] whole turns, in a loop of vector code instead of a
// libm call per peak: the angle is taken within an eighth of a turn of the nearest quarter (an exact
// step) and turned back by that quarter. Also built for AVX2, without FMA, so both builds round alike.
__attribute__((target_clones("default", "avx2"))) void cosinesAndSinesOfTurns(const double* __restrict turns,
                                                                              double* __restrict cosines,
                                                                              double* __restrict sines,
                                                                              std::size_t n) {
    // Added to and taken from a double of magnitude below 2^51, rounds it to a whole number.
    constexpr double kRound = 6755399441055744.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double quarters = (4.0 * turns[i] + kRound) - kRound;
        const double x = 2.0 * std::numbers::pi * (turns[i] - 0.25 * quarters);
        const double c = cosWithinQuarterTurn(x), s = sinWithinEighthTurn(x);
        const int q = static_cast<int>(quarters) & 3;
        cosines[i] = q == 0 ? c : q == 1 ? -s : q == 2 ? -c : s;
        sines[i] = q == 0 ? s : q == 1 ? c : q == 2 ? -s : -c;
    }
}

// angle[i] becomes weight[i] * cos^2(angle[i]), in a loop of its own that runs as vector code (also
// built for AVX2, without FMA, so that both builds round alike).
__attribute__((target_clones("default", "avx2"))) void
weighByCosine(double* __restrict angle, const double* __restrict weight, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double c = cosWithinQuarterTurn(angle[i]);
        angle[i] = weight[i] * c * c;
    }
}

// Where a frame's peaks fall on the pitch classes: each contribution's weight, bin and distance from
// the bin's centre, as an angle of at most a quarter turn. Kept between frames, and only ever grown,
// so that frames do not allocate.
struct Contributions {
    std::vector<double> angle, weight;
    std::vector<int> bin;
    void resize(std::size_t n) {
        if (angle.size() >= n)
            return;
        angle.resize(n);
        weight.resize(n);
        bin.resize(n);
    }
};

const double bassMaxSemitones = 12.0 * std::log2(kBassMaxHz / 440.0);
// Semitones from a note up to its h-th harmonic, index h (the same values the loop would compute).
const std::array<double, 9> harmonicSemitones = [] {
    std::array<double, 9> t{};
    for (std::size_t h = 1; h < t.size(); ++h)
        t[h] = 12.0 * std::log2(static_cast<double>(h));
    return t;
}();

// Adds one frame's pitch-class profile, its peaks moved by `detune`, to `total`; with `bassOnly`
// the profile of the frame's bass peaks, each counted as the note it is. Also built for AVX2 (no
// FMA, so both builds round alike): the baseline build has no instruction for the floor.
__attribute__((target_clones("default", "avx2"))) void addFrame(const std::vector<Peak>& peaks, double detune,
                                                                const KeyExtractor::Settings& settings,
                                                                KeyExtractor::Profile& total,
                                                                Contributions& found, bool bassOnly) {
    const double halfWindow = kWindowSemitones / 2.0;
    if (peaks.empty())
        return;
    const int harmonics = bassOnly ? 1 : settings.harmonics;
    // At most two bins for each peak and harmonic.
    const std::size_t most = 2 * peaks.size() * static_cast<std::size_t>(std::max(harmonics, 0));
    found.resize(most);
    double* angle = found.angle.data();
    double* weights = found.weight.data();
    int* bins = found.bin.data();
    std::size_t n = 0;
    for (const auto& p : peaks) {
        if (bassOnly && p.semitones > bassMaxSemitones)
            continue;
        double weight = 1.0;
        for (int h = 1; h <= harmonics; ++h, weight *= settings.harmonicDecay) {
            const double shift = static_cast<std::size_t>(h) < harmonicSemitones.size()
                                     ? harmonicSemitones[static_cast<std::size_t>(h)]
                                     : 12.0 * std::log2(static_cast<double>(h));
            // As the h-th harmonic of a lower note; 9 moves the origin from A to C.
            const double pc = p.semitones - detune - shift + 9.0;
            const double base = std::floor(pc);
            // Both neighbouring bins are written; only one within the window stays (half the time
            // one is not, which no branch predictor guesses).
            for (double b : {base, base + 1.0}) {
                const double d = pc - b;
                angle[n] = std::numbers::pi / 2.0 * d / halfWindow;
                weights[n] = weight * p.magnitude;
                const int pitchClass = static_cast<int>(b) % 12;
                bins[n] = pitchClass < 0 ? pitchClass + 12 : pitchClass;
                n += std::abs(d) <= halfWindow ? 1 : 0;
            }
        }
    }
    // The sums take the contributions in the order found, as one pass would.
    weighByCosine(angle, weights, n);
    KeyExtractor::Profile frame{};
    for (std::size_t i = 0; i < n; ++i)
        frame[static_cast<std::size_t>(bins[i])] += angle[i];
    const double peak = *std::max_element(frame.begin(), frame.end());
    if (!(peak > 0))
        return;
    for (int i = 0; i < 12; ++i) {
        const double v = frame[i] / peak;
        total[i] += v >= settings.frameFloor ? v : 0.0;
    }
}

} // namespace

struct KeyExtractor::Stream::State {
    PeakFinder finder;
    std::vector<float> buffer; // samples of the frame being gathered
    std::int64_t received = 0;
    // Tuning: the magnitude-weighted circular mean of every peak's distance from the tempered grid.
    double sx = 0, sy = 0;
    std::vector<std::vector<Peak>> frames; // peaks kept until the tuning is fixed
    std::optional<double> fixedDetune;
    Profile total{};
    Profile bass{};
    std::size_t keptPeaks = 0;
    Contributions contributions;
    std::vector<double> turns; // scratch of the tuning: the peaks' positions, cosines and sines

    static double detuneOf(double sx, double sy) {
        return (sx != 0 || sy != 0) ? std::atan2(sy, sx) / (2.0 * std::numbers::pi) : 0.0;
    }

    void add(std::vector<Peak> peaks, const Settings& settings) {
        // Once the tuning is fixed, no later peak can move it.
        if (fixedDetune) {
            addFrames(peaks, settings);
            return;
        }
        // Each peak's distance from the tempered grid as an angle, a semitone a whole turn.
        const std::size_t n = peaks.size();
        turns.resize(std::max(turns.size(), 3 * n));
        for (std::size_t i = 0; i < n; ++i)
            turns[i] = peaks[i].semitones;
        cosinesAndSinesOfTurns(turns.data(), turns.data() + n, turns.data() + 2 * n, n);
        for (std::size_t i = 0; i < n; ++i) {
            sx += peaks[i].magnitude * turns[n + i];
            sy += peaks[i].magnitude * turns[2 * n + i];
        }
        keptPeaks += peaks.size();
        frames.push_back(std::move(peaks));
        // A long mix is tuned by its first stretch, so that its peaks need not all be kept.
        if (frames.size() >= kExactTuningFrames)
            settle(settings);
    }

    void addFrames(const std::vector<Peak>& peaks, const Settings& settings) {
        addFrame(peaks, *fixedDetune, settings, total, contributions, false);
        addFrame(peaks, *fixedDetune, settings, bass, contributions, true);
    }

    void settle(const Settings& settings) {
        fixedDetune = detuneOf(sx, sy);
        for (const auto& f : frames)
            addFrames(f, settings);
        frames = {};
        keptPeaks = 0;
    }
};

KeyExtractor::Stream::Stream(const KeyExtractor& extractor)
    : settings_(extractor.settings_), state_(std::make_unique<State>()) {
    state_->buffer.reserve(kFrameSize);
}
KeyExtractor::Stream::~Stream() = default;

void KeyExtractor::Stream::process(std::span<const float> chunk) {
    State& st = *state_;
    st.received += static_cast<std::int64_t>(chunk.size());
    while (!chunk.empty()) {
        // Whole frames of the chunk are read where they lie; only a frame split between chunks is
        // gathered in the buffer.
        if (st.buffer.empty() && chunk.size() >= static_cast<std::size_t>(kFrameSize)) {
            st.add(st.finder.peaks(chunk.data(), kFrameSize), settings_);
            chunk = chunk.subspan(kFrameSize);
            continue;
        }
        const std::size_t take =
            std::min(chunk.size(), static_cast<std::size_t>(kFrameSize) - st.buffer.size());
        st.buffer.insert(st.buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
        chunk = chunk.subspan(take);
        // Frames do not overlap (the hop is the frame size): a full frame is done with at once.
        if (st.buffer.size() == static_cast<std::size_t>(kFrameSize)) {
            st.add(st.finder.peaks(st.buffer.data(), kFrameSize), settings_);
            st.buffer.clear();
        }
    }
}

KeyExtractor::Chroma KeyExtractor::Stream::finishChroma() {
    State& st = *state_;
    if (!st.buffer.empty()) {
        st.add(st.finder.peaks(st.buffer.data(), static_cast<int>(st.buffer.size())), settings_);
        st.buffer.clear();
    }
    if (!st.fixedDetune)
        st.settle(settings_);
    return {st.total, st.bass};
}

KeyExtractor::Profile KeyExtractor::Stream::finishProfile() {
    return finishChroma().full;
}

KeyExtractor::Result KeyExtractor::Stream::finish() {
    const Chroma chroma = finishChroma();
    return KeyExtractor::resultOf(chroma.full, chroma.bass);
}

std::size_t KeyExtractor::Stream::retainedSamples() const {
    return state_->buffer.size();
}

std::size_t KeyExtractor::Stream::retainedPeaks() const {
    return state_->keptPeaks;
}

KeyExtractor::Profile KeyExtractor::hpcp(std::span<const float> audio) const {
    Stream stream(*this);
    stream.process(audio);
    return stream.finishProfile();
}

KeyExtractor::Choice KeyExtractor::bestKey(const Profile& chroma, const Profile& bass) {
    const bool hasBass = *std::max_element(bass.begin(), bass.end()) > 0;
    Choice best{0, false, -2.0};
    double bestScore = -10.0;
    for (int root = 0; root < 12; ++root)
        for (bool minor : {false, true}) {
            const auto& profile = minor ? minorProfile() : majorProfile();
            const double r = pearson(chroma, profile, root);
            // The bass mostly plays the roots of the chords, the tonic's most: it tells a minor key
            // from its relative major, whose upper parts share every note.
            const double score = r + (minor ? kMinorAllowance : 0.0) +
                                 (hasBass ? kBassWeight * pearson(bass, profile, root) : 0.0);
            if (score > bestScore) {
                bestScore = score;
                best = {root, minor, r};
            }
        }
    return best;
}

KeyExtractor::Result KeyExtractor::compute(std::span<const float> audio) const {
    Stream stream(*this);
    stream.process(audio);
    return stream.finish();
}

KeyExtractor::Result KeyExtractor::resultOf(const Profile& chroma, const Profile& bass) {
    Result result;
    if (*std::max_element(chroma.begin(), chroma.end()) <= 0)
        return result;
    const Choice c = bestKey(chroma, bass);
    result.key = keyName(c.root);
    result.scale = c.minor ? "minor" : "major";
    result.strength = c.correlation;
    return result;
}

} // namespace EssentiaBridge
