#include "EssentiaBridge/RhythmExtractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "EssentiaBridge/Fft.h"
#include "EssentiaBridge/VectorLog.h"

namespace EssentiaBridge {

namespace {

// Accurate to about 0.005: the detection functions only need relative changes, and a libm log per
// spectral bin would dominate the whole analysis.
inline float fastLog2(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float exponent = static_cast<float>(static_cast<int>((bits >> 23) & 255) - 127);
    bits = (bits & 0x007FFFFF) | 0x3F800000;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    return exponent + (-0.34484843f * m + 2.02466578f) * m - 1.67487759f;
}

// Sum of n floats in eight interleaved partial sums: one chain of dependent additions per frequency
// bin would cost more than the FFT. Only the rounding of the sum changes, far below what the
// detection functions resolve.
[[gnu::always_inline]] inline float sumOf(const float* x, int n) {
    float lane[8] = {};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int j = 0; j < 8; ++j)
            lane[j] += x[k + j];
    for (; k < n; ++k)
        lane[0] += x[k];
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

struct Band {
    int first = 0;
    std::vector<float> weights;
};

typedef float V8f __attribute__((vector_size(32)));
typedef std::int32_t V8i __attribute__((vector_size(32)));

// The per-bin operations that differ between a float and a vector of eight: std::max's choice (the
// first unless it is less), a comparison's outcome as 1 or 0, and the square root.
inline float maxOf(float a, float b) {
    return std::max(a, b);
}
[[gnu::always_inline]] inline V8f maxOf(V8f a, float b) {
    const V8f bv = V8f{} + b;
    return a < bv ? bv : a;
}
inline float oneIf(bool c) {
    return static_cast<float>(c);
}
[[gnu::always_inline]] inline V8f oneIf(V8i c) {
    return c ? V8f{} + 1.0f : V8f{};
}
inline float sqrtOf(float x) {
    return std::sqrt(x);
}
[[gnu::always_inline]] inline V8f sqrtOf(V8f x) {
    for (int j = 0; j < 8; ++j)
        x[j] = std::sqrt(x[j]);
    return x;
}

// Eight floats from anywhere in memory.
[[gnu::always_inline]] inline V8f eightAt(const float* x, int k) {
    V8f v;
    std::memcpy(&v, x + k, sizeof v);
    return v;
}

// Bins k to k + 7 of two real frames' spectra, scaled by h, out of the spectrum z (interleaved parts)
// of the first frame plus i times the second: the first's X[k] = Z[k] + conj Z[N - k] (ar, ai), the
// second's (Z[k] - conj Z[N - k]) / i (br, bi). Always inlined, as below.
struct Spread {
    V8f ar, ai, br, bi;
};
[[gnu::always_inline]] inline Spread spreadPair(const float* z, int k, float h) {
    constexpr int n = RhythmExtractor::kFrameSize;
    V8f a0, a1, c0, c1;
    std::memcpy(&a0, z + 2 * k, sizeof a0);
    std::memcpy(&a1, z + 2 * (k + 4), sizeof a1);
    // Z[N - k - 3] to Z[N - k] and Z[N - k - 7] to Z[N - k - 4], turned bin by bin so that each lane
    // pair meets its partner in a0 and a1.
    std::memcpy(&c0, z + 2 * (n - k - 3), sizeof c0);
    std::memcpy(&c1, z + 2 * (n - k - 7), sizeof c1);
    c0 = __builtin_shufflevector(c0, c0, 6, 7, 4, 5, 2, 3, 0, 1);
    c1 = __builtin_shufflevector(c1, c1, 6, 7, 4, 5, 2, 3, 0, 1);
    const V8f s0 = a0 + c0, s1 = a1 + c1, d0 = a0 - c0, d1 = a1 - c1;
    Spread out;
    out.ar = __builtin_shufflevector(s0, s1, 0, 2, 4, 6, 8, 10, 12, 14) * h;
    out.ai = __builtin_shufflevector(d0, d1, 1, 3, 5, 7, 9, 11, 13, 15) * h;
    out.br = __builtin_shufflevector(s0, s1, 1, 3, 5, 7, 9, 11, 13, 15) * h;
    out.bi = -__builtin_shufflevector(d0, d1, 0, 2, 4, 6, 8, 10, 12, 14) * h;
    return out;
}

// The complex-domain rise of one bin (or eight): how far this frame's value lies from the one
// predicted from the two before, when its magnitude has not fallen. Always inlined: a vector of eight
// must not cross a call between the AVX2 build of a step and a helper built without it. Choices as
// multiplications by 0 or 1 (both sides finite, no division by zero), so that there are no branches.
template <class T>
[[gnu::always_inline]] inline T complexRise(T m0, T m1, T m2, T r0, T i0, T r1, T i1, T r2, T i2) {
    const T d = m1 * m2;
    const T inv = oneIf(d > 1e-12f) * (1.0f / maxOf(d, 1e-12f));
    const T sr = r1 * r1 - i1 * i1, si = 2.0f * r1 * i1;
    const T pr = (sr * r2 + si * i2) * inv;
    const T pi = (si * r2 - sr * i2) * inv;
    const T dr = r0 - pr, di = i0 - pi;
    // Rises only: decays are not onsets.
    return oneIf(m0 >= m1) * sqrtOf(dr * dr + di * di);
}

// The mel bands' weights with each band's run padded with zeros to whole vectors of eight, so that a
// band's level is one dot product of vectors: band b weighs the bins from first[b] on with the
// weights from offset[b] to offset[b + 1].
constexpr int kLanes = 8;
struct MelWeights {
    std::vector<int> first;
    std::vector<int> offset;
    std::vector<float> weights;
    // One past the last bin the padded runs read.
    int reach() const {
        int r = 0;
        for (std::size_t b = 0; b < first.size(); ++b)
            r = std::max(r, first[b] + offset[b + 1] - offset[b]);
        return r;
    }
};

MelWeights melWeights(const std::vector<Band>& bands) {
    MelWeights m;
    m.offset.push_back(0);
    for (const Band& b : bands) {
        m.first.push_back(b.first);
        m.weights.insert(m.weights.end(), b.weights.begin(), b.weights.end());
        m.weights.resize((m.weights.size() + kLanes - 1) / kLanes * kLanes, 0.0f);
        m.offset.push_back(static_cast<int>(m.weights.size()));
    }
    return m;
}

double hzToMel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
double melToHz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

std::vector<Band> melBands(int count, double lowHz, double highHz, int frameSize, double rate) {
    std::vector<double> edges(count + 2);
    const double lo = hzToMel(lowHz), hi = hzToMel(highHz);
    for (int i = 0; i < count + 2; ++i)
        edges[i] = melToHz(lo + (hi - lo) * i / (count + 1)) * frameSize / rate;
    std::vector<Band> bands(count);
    for (int b = 0; b < count; ++b) {
        const double l = edges[b], c = edges[b + 1], r = edges[b + 2];
        const int first = std::max(1, static_cast<int>(std::ceil(l)));
        const int last = std::min(frameSize / 2, static_cast<int>(std::floor(r)));
        bands[b].first = first;
        for (int k = first; k <= last; ++k) {
            const double w = k <= c ? (k - l) / std::max(c - l, 1e-9) : (r - k) / std::max(r - c, 1e-9);
            bands[b].weights.push_back(static_cast<float>(std::max(0.0, w)));
        }
        if (bands[b].weights.empty()) { // narrower than a bin at the bottom: take the nearest bin
            bands[b].first = std::clamp(static_cast<int>(std::lround(c)), 1, frameSize / 2);
            bands[b].weights.push_back(1.0f);
        }
    }
    return bands;
}

// Removes the local mean (16 frames around) and keeps what rises above it, so that slow changes of
// level do not look like periodicity.
std::vector<float> adaptiveThreshold(std::span<const float> x) {
    const int n = static_cast<int>(x.size());
    const int half = 8;
    std::vector<double> cum(n + 1, 0.0);
    for (int i = 0; i < n; ++i)
        cum[i + 1] = cum[i] + x[i];
    std::vector<float> out(n);
    for (int i = 0; i < n; ++i) {
        const int a = std::max(0, i - half), b = std::min(n, i + half + 1);
        const double mean = (cum[b] - cum[a]) / (b - a);
        out[i] = static_cast<float>(std::max(0.0, x[i] - mean));
    }
    return out;
}

double meanOf(std::span<const float> x) {
    if (x.empty())
        return 0;
    return std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
}

double stddevOf(std::span<const float> x) {
    if (x.size() < 2)
        return 0;
    const double m = meanOf(x);
    double s = 0;
    for (float v : x)
        s += (v - m) * (v - m);
    return std::sqrt(s / static_cast<double>(x.size()));
}

// Four doubles and four matching indices, as one vector register where the processor has them.
using Lanes = double __attribute__((vector_size(32)));
using LaneIndices = std::int64_t __attribute__((vector_size(32)));

// Index of the first largest value(i) over i in [0, n) as a plain left-to-right scan with `>` finds
// it, and that value; -1 (and -inf) when no value exceeds -inf. Eight interleaved scans, one per
// index mod 8, each keeping its first largest value, and the earliest of the largest of those wins:
// the search for the best predecessor is a large share of the tracker, and one chain of dependent
// maxima left the processor mostly idle. `four(i)` gives value(i) to value(i + 3) as one vector, so
// that four scans run as one vector compare and select (a per-lane branch would be mispredicted
// half the time), and two such vectors need not wait for each other.
template <class Value, class Four>
[[gnu::always_inline]] inline int firstArgMax(int n, Value value, Four four, double& best) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    Lanes top[2] = {{none, none, none, none}, {none, none, none, none}};
    LaneIndices at8[2] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
    LaneIndices index = {0, 1, 2, 3};
    int i = 0;
    for (; i + 8 <= n; i += 8, index += 8)
        for (int h = 0; h < 2; ++h) {
            const Lanes v = four(i + 4 * h);
            const LaneIndices higher = v > top[h];
            top[h] = higher ? v : top[h];
            at8[h] = higher ? index + 4 * h : at8[h];
        }
    double m[8];
    std::int64_t arg[8];
    std::memcpy(m, top, sizeof m);
    std::memcpy(arg, at8, sizeof arg);
    for (; i < n; ++i) {
        const double v = value(i);
        if (v > m[i & 7]) {
            m[i & 7] = v;
            arg[i & 7] = i;
        }
    }
    // The earliest of the largest of the eight scans, as a tournament of vector selects: eight, four,
    // two, one. Branches here went either way at random, and this runs once per frame and function.
    // A scan that found nothing holds -inf and -1, which lose to any scan that found something.
    Lanes ml, mh;
    LaneIndices al, ah;
    std::memcpy(&ml, m, sizeof ml);
    std::memcpy(&mh, m + 4, sizeof mh);
    std::memcpy(&al, arg, sizeof al);
    std::memcpy(&ah, arg + 4, sizeof ah);
    const auto keepBetter = [&] {
        const LaneIndices better = (mh > ml) | ((mh == ml) & (ah < al));
        ml = better ? mh : ml;
        al = better ? ah : al;
    };
    keepBetter();
    mh = __builtin_shufflevector(ml, ml, 2, 3, 0, 1);
    ah = __builtin_shufflevector(al, al, 2, 3, 0, 1);
    keepBetter();
    mh = __builtin_shufflevector(ml, ml, 1, 0, 3, 2);
    ah = __builtin_shufflevector(al, al, 1, 0, 3, 2);
    keepBetter();
    best = ml[0];
    return static_cast<int>(al[0]);
}

// Four doubles from anywhere in memory.
[[gnu::always_inline]] inline Lanes lanesAt(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The sum of x[i]^2: it is only compared against a silence threshold. Blocks of at most 4096 samples
// in sixteen float partial sums (each of at most 256 terms, so the rounding stays near 1e-5 of the
// sum), the blocks' sums added in double. Also built for AVX2.
__attribute__((target_clones("default", "avx2"))) double sumOfSquares(const float* x, std::size_t n) {
    constexpr std::size_t kBlock = 4096, kSums = 16;
    double sum = 0;
    for (std::size_t at = 0; at < n; at += kBlock) {
        const float* b = x + at;
        const std::size_t m = std::min(kBlock, n - at);
        float lane[kSums] = {};
        std::size_t i = 0;
        for (; i + kSums <= m; i += kSums)
            for (std::size_t j = 0; j < kSums; ++j)
                lane[j] += b[i + j] * b[i + j];
        for (; i < m; ++i)
            lane[0] += b[i] * b[i];
        for (const float l : lane)
            sum += l;
    }
    return sum;
}

constexpr int kLagGroup = 16;

// sum[g] = the sum over i of x[i] * x[i - lag - g] for g < kLagGroup, for x never negative. Two
// vectors of eight lags, one lag per lane: each lane adds its terms in order, in float over blocks of
// 1024 terms (terms of one sign, so a block's rounding stays below 1e-4 of its sum), the blocks' sums
// in double. Also built for AVX2 (no FMA, so every operation rounds as in the baseline build).
__attribute__((target_clones("default", "avx2"))) void lagSums(const float* x, std::size_t len,
                                                               std::size_t lag, double* sum) {
    constexpr int kVectors = kLagGroup / 8;
    constexpr std::size_t kBlock = 1024;
    double first[kLagGroup] = {};
    std::size_t i = lag;
    for (; i < lag + kLagGroup - 1 && i < len; ++i) // the shorter lags' first terms
        for (std::size_t g = 0; g < kLagGroup; ++g)
            if (i >= lag + g)
                first[g] += static_cast<double>(x[i]) * x[i - lag - g];
    Lanes total[2 * kVectors];
    std::memcpy(total, first, sizeof total);
    while (i < len) {
        const std::size_t end = std::min(len, i + kBlock);
        V8f acc[kVectors] = {};
        for (; i < end; ++i) {
            const float v = x[i];
            for (int q = 0; q < kVectors; ++q) {
                // x[i - lag - 8q - 7] to x[i - lag - 8q], reversed: lane k holds x[i - lag - 8q - k].
                V8f back;
                std::memcpy(&back, x + (i - lag - 8 * static_cast<std::size_t>(q) - 7), sizeof back);
                acc[q] += v * __builtin_shufflevector(back, back, 7, 6, 5, 4, 3, 2, 1, 0);
            }
        }
        for (int q = 0; q < kVectors; ++q) {
            total[2 * q] +=
                __builtin_convertvector(__builtin_shufflevector(acc[q], acc[q], 0, 1, 2, 3), Lanes);
            total[2 * q + 1] +=
                __builtin_convertvector(__builtin_shufflevector(acc[q], acc[q], 4, 5, 6, 7), Lanes);
        }
    }
    std::memcpy(sum, total, sizeof total);
}

// Beat period (in frames) over time from the periodicity of the detection function: autocorrelation
// of ~6 s windows, a comb over the first four multiples of each period, a Rayleigh prior on the period,
// and a Viterbi path through the windows so that the tempo changes only when the evidence insists.
// The Viterbi step's cost of each change of period, among the periods minLag to minLag + lags - 1:
// [j * lags + i] is the cost of going from period i to period j, so that the costs into one period
// lie side by side. The same for every detection function of every track (the frame rate is fixed),
// so each thread works the table out once instead of taking lags^2 logarithms per function.
const std::vector<double>& periodChangeCosts(int minLag, int lags) {
    thread_local int madeFor[2] = {-1, -1};
    thread_local std::vector<double> costs;
    if (madeFor[0] != minLag || madeFor[1] != lags) {
        costs.assign(static_cast<std::size_t>(lags) * static_cast<std::size_t>(lags), 0.0);
        for (int i = 0; i < lags; ++i)
            for (int j = 0; j < lags; ++j) {
                const double r = std::log(static_cast<double>(minLag + j) / (minLag + i));
                costs[static_cast<std::size_t>(j) * static_cast<std::size_t>(lags) +
                      static_cast<std::size_t>(i)] = -r * r / (2 * 0.05 * 0.05);
            }
        madeFor[0] = minLag;
        madeFor[1] = lags;
    }
    return costs;
}

// Also built for AVX2 (no FMA, so every operation rounds as in the baseline build), for the vector
// scans of the Viterbi step.
__attribute__((target_clones("default", "avx2"))) std::vector<double> beatPeriods(std::span<const float> odf,
                                                                                  double fps) {
    const int n = static_cast<int>(odf.size());
    const int win = 512, hop = 128;
    const int minLag = static_cast<int>(std::floor(60.0 * fps / RhythmExtractor::kMaxBpm));
    const int maxLag = static_cast<int>(std::ceil(60.0 * fps / RhythmExtractor::kMinBpm));
    const int lags = maxLag - minLag + 1;
    const double beta = 60.0 * fps / 120.0; // prior peaks at 120 BPM

    std::vector<double> prior(lags);
    for (int i = 0; i < lags; ++i) {
        const double t = minLag + i;
        prior[i] = t / (beta * beta) * std::exp(-t * t / (2 * beta * beta));
    }

    const int windows = std::max(1, (n - win + hop - 1) / hop + 1);
    const RealFft& fft = RealFft::ofSize(2 * win);
    FftwBuffer<float> buf(2 * win);
    FftwBuffer<fftwf_complex> spectrum(win + 1);
    std::vector<double> acf(win);
    std::vector<std::vector<double>> obs(windows, std::vector<double>(lags));
    std::vector<std::vector<double>> comb(windows, std::vector<double>(lags));

    for (int w = 0; w < windows; ++w) {
        const int start = w * hop;
        std::fill(buf.data(), buf.data() + 2 * win, 0.0f);
        for (int i = 0; i < win && start + i < n; ++i)
            buf[i] = odf[start + i];
        fft.forward(buf.data(), spectrum.data());
        for (int k = 0; k <= win; ++k) {
            const float re = spectrum[k][0], im = spectrum[k][1];
            spectrum[k][0] = re * re + im * im;
            spectrum[k][1] = 0;
        }
        fft.inverse(spectrum.data(), buf.data());
        for (int l = 0; l < win; ++l)
            acf[l] = buf[l] / static_cast<double>(win - l);
        double total = 0;
        for (int i = 0; i < lags; ++i) {
            const int tau = minLag + i;
            // Each multiple's 2p - 1 lags around p * tau, averaged: one division per multiple.
            double s = 0;
            for (int p = 1; p <= 4; ++p) {
                double part = 0;
                for (int v = 1 - p; v <= p - 1; ++v) {
                    const int l = p * tau + v;
                    if (l < win)
                        part += acf[l];
                }
                s += part / (2 * p - 1);
            }
            comb[w][i] = std::max(0.0, s);
            obs[w][i] = comb[w][i] * prior[i];
            total += obs[w][i];
        }
        for (int i = 0; i < lags; ++i)
            obs[w][i] = std::log(total > 0 ? obs[w][i] / total + 1e-9 : 1.0 / lags);
    }

    // Viterbi over periods; a change of period costs by its ratio.
    const std::vector<double>& intoPeriod = periodChangeCosts(minLag, lags);
    std::vector<double> score(obs[0]);
    std::vector<std::vector<int>> back(windows, std::vector<int>(lags, 0));
    std::vector<double> next(lags);
    for (int w = 1; w < windows; ++w) {
        for (int j = 0; j < lags; ++j) {
            const double* cost =
                intoPeriod.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(lags);
            const double* from = score.data();
            double best = 0;
            const int arg = firstArgMax(
                lags, [&](int i) { return from[i] + cost[i]; },
                [&](int i) { return lanesAt(from + i) + lanesAt(cost + i); }, best);
            next[j] = best + obs[w][j];
            back[w][j] = arg >= 0 ? arg : j;
        }
        score.swap(next);
    }
    std::vector<int> path(windows);
    path[windows - 1] = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    for (int w = windows - 1; w > 0; --w)
        path[w - 1] = back[w][path[w]];

    // Sub-frame period from the comb's peak shape, then one value per frame.
    std::vector<double> windowPeriod(windows);
    for (int w = 0; w < windows; ++w) {
        const int i = path[w];
        double t = minLag + i;
        if (i > 0 && i + 1 < lags) {
            const double a = comb[w][i - 1], b = comb[w][i], c = comb[w][i + 1];
            const double d = a - 2 * b + c;
            if (d < 0)
                t += std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
        }
        windowPeriod[w] = t;
    }
    std::vector<double> periods(n);
    for (int t = 0; t < n; ++t) {
        const int w = std::clamp((t - win / 2 + hop / 2) / hop, 0, windows - 1);
        periods[t] = windowPeriod[w];
    }
    return periods;
}

// Dynamic programming over beat positions: a beat at t scores the detection function there plus the
// best earlier beat, penalised by how far the interval strays from the local period (log ratio, so
// halving and doubling cost alike). score and from (the best earlier beat, -1 for none) hold one
// value per frame. Also built for AVX2 (no FMA, so every operation rounds as in the baseline build),
// for the vector scans.
__attribute__((target_clones("default", "avx2"))) void scoreBeats(const std::vector<float>& odf,
                                                                  const std::vector<double>& periods,
                                                                  std::vector<double>& score,
                                                                  std::vector<int>& from) {
    const int n = static_cast<int>(odf.size());
    const double tightness = 300.0;
    std::vector<double> penalty;
    double penaltyFor = -1;
    int lo = 1, hi = 1;
    for (int t = 0; t < n; ++t) {
        const double tau = periods[t];
        if (tau != penaltyFor) {
            lo = std::max(1, static_cast<int>(std::lround(0.5 * tau)));
            hi = std::max(lo, static_cast<int>(std::lround(2.0 * tau)));
            penalty.assign(hi + 1, 0.0);
            for (int d = lo; d <= hi; ++d) {
                const double r = std::log(d / tau);
                penalty[d] = -tightness * r * r;
            }
            penaltyFor = tau;
        }
        double best = 0;
        // Candidate i is the frame lo + i back.
        const double* sc = score.data();
        const double* cost = penalty.data() + lo;
        // Candidates i to i + 3 lie backwards in the scores: four read together, then reversed.
        const int at = firstArgMax(
            std::min(hi, t) - lo + 1, [&](int i) { return sc[t - lo - i] + cost[i]; },
            [&](int i) {
                const Lanes back = lanesAt(sc + (t - lo - i - 3));
                return __builtin_shufflevector(back, back, 3, 2, 1, 0) + lanesAt(cost + i);
            },
            best);
        const int arg = at >= 0 ? t - lo - at : -1;
        score[t] = odf[t] + (arg >= 0 ? best : 0.0);
        from[t] = arg;
    }
}

// Beat positions come in whole frames (11.6 ms), which alone makes a metronome's beat-to-beat tempo
// wander by a few BPM. Each beat is replaced by a straight-line fit through it and its four neighbours
// on either side. Where the fit is poor (a jump of phase or tempo lies in the stretch) the beat stays
// as it was, so real changes are kept and only the quantisation goes.
std::vector<double> smoothBeats(const std::vector<double>& beats) {
    const std::size_t n = beats.size();
    std::vector<double> out(beats);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t a = j >= 4 ? j - 4 : 0;
        const std::size_t b = std::min(n, j + 5);
        if (b - a < 5)
            continue;
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t k = a; k < b; ++k) {
            const double x = static_cast<double>(k) - static_cast<double>(j);
            sx += x;
            sy += beats[k];
            sxx += x * x;
            sxy += x * beats[k];
        }
        const double m = static_cast<double>(b - a);
        const double slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
        const double intercept = (sy - slope * sx) / m;
        double worst = 0;
        for (std::size_t k = a; k < b; ++k) {
            const double x = static_cast<double>(k) - static_cast<double>(j);
            worst = std::max(worst, std::abs(beats[k] - (intercept + slope * x)));
        }
        if (slope > 0 && worst <= 0.03)
            out[j] = std::max(0.0, intercept);
    }
    for (std::size_t j = 1; j < n; ++j)
        if (!(out[j] > out[j - 1]))
            return beats;
    return out;
}

} // namespace

namespace {
enum { kComplex, kEnergy, kMelFlux, kBeatEmphasis, kInfoGain, kCount };
constexpr int kSubBands = 8;
} // namespace

// Everything one pass over the spectrum carries from frame to frame, and the per-hop values kept for
// the tracker. Frames are centred on multiples of the hop: frame f covers the samples
// [f * hop - size / 2, f * hop + size / 2), zero outside the signal.
struct RhythmExtractor::Stream::State {
    static constexpr int bins = kFrameSize / 2 + 1;
    const ComplexFft& fft = ComplexFft::ofSize(kFrameSize);
    std::vector<float> window = std::vector<float>(kFrameSize);
    const float scale = 4.0f / kFrameSize; // a full-scale sine peaks near 1
    const std::vector<Band> mel = melBands(40, 40.0, 12000.0, kFrameSize, kSampleRate);
    const MelWeights melWeights = EssentiaBridge::melWeights(mel);
    int subEdge[kSubBands + 1];
    const int igFirst = 2, igLast = static_cast<int>(11000.0 * kFrameSize / kSampleRate);
    // Bins below this are all any function looks at apart from the energy (up to 12 kHz): only these
    // need their parts and magnitudes kept.
    int usedBins = bins;
    // Frames go through the transform in pairs: the first waits, windowed, in `in` until the second
    // is in `inB`; then both become one complex input.
    std::vector<float> in = std::vector<float>(kFrameSize), inB = in;
    bool pending = false;
    FftwBuffer<fftwf_complex> pair = FftwBuffer<fftwf_complex>(kFrameSize);
    FftwBuffer<fftwf_complex> spectrum = FftwBuffer<fftwf_complex>(kFrameSize);
    // Real and imaginary parts apart: std::complex arithmetic goes through NaN-checking library calls.
    // The unsuffixed arrays hold the frame at hand, 1 and 2 the two before, B the pair's second frame.
    std::vector<float> re = std::vector<float>(bins), im = re, re1 = re, im1 = re, re2 = re, im2 = re;
    std::vector<float> mag = re, mag1 = re, mag2 = re, logMag = re,
                       logMag1 = std::vector<float>(bins, fastLog2(1e-4f));
    std::vector<float> power = re, deviation = re;
    std::vector<float> reB = re, imB = re, magB = re, powerB = re;
    double frameEnergy = 0, frameEnergyB = 0; // power of all bins: the frame at hand, the pair's second
    std::vector<double> melLevel = std::vector<double>(mel.size());
    std::vector<float> melNow = std::vector<float>(mel.size()), melPrev = melNow, melRise = melNow;
    double rmsPrev = 0;

    DetectionFunctions out;
    std::vector<std::vector<float>> sub = std::vector<std::vector<float>>(kSubBands);

    // The signal from sample `bufferStart` on, as far as it has come.
    std::vector<float> buffer;
    std::int64_t bufferStart = 0;
    std::int64_t received = 0;
    double energy = 0;
    int nextFrame = 0;

    State() {
        hannWindow(window);
        // Sub-bands of the beat-emphasis function: octaves above 150 Hz, up to 12 kHz (little beat
        // information lies higher).
        const double edgesHz[] = {0, 150, 300, 600, 1200, 2400, 4800, 8000, 12000};
        for (int i = 0; i <= kSubBands; ++i)
            subEdge[i] = std::min(bins, static_cast<int>(std::lround(edgesHz[i] * kFrameSize / kSampleRate)));
        out.functions.assign(kCount, {});
        usedBins = std::max(subEdge[kSubBands], igLast);
        for (const Band& b : mel)
            usedBins = std::max(usedBins, b.first + static_cast<int>(b.weights.size()));
        // The mel bands' padded runs read past a band's last bin, never past the spectrum's.
        if (melWeights.reach() > bins)
            throw std::logic_error("mel bands reach past the spectrum");
    }

    // Frame f from `samples`, which hold the signal from sample `from` on; samples at or beyond
    // `length` count as silence. Windowed now; analysed once the next frame is in too (or at the
    // end, by flush()).
    void frame(int f, std::int64_t length, std::span<const float> samples, std::int64_t from) {
        windowFrame(f, length, samples, from, pending ? inB : in);
        if (!pending) {
            pending = true;
            return;
        }
        pending = false;
        transformPair();
        analyse(f - 1);
        analyse(f);
    }

    // The last frame when it has no partner: it goes through with silence beside it.
    void flush(int f) {
        if (!pending)
            return;
        pending = false;
        std::fill(inB.begin(), inB.end(), 0.0f);
        transformPair();
        analyse(f);
    }

    // One value of every function from the frame whose spectrum is at hand, and the spectra kept for
    // the next two frames.
    void analyse(int f) {
        addComplexDeviation();
        const double rms = std::sqrt(frameEnergy / bins);
        out.functions[kEnergy].push_back(static_cast<float>(std::max(0.0, rms - rmsPrev)));
        rmsPrev = rms;
        const bool hasPrevious = f > 0;
        addMelFlux(hasPrevious);
        addInformationGain(hasPrevious);
        out.functions[kBeatEmphasis].push_back(0.0f); // filled in once the whole track is in
        keepHistory();
    }

    // The frame's samples times the window, into `target`. The steps below are also built for AVX2 (no
    // FMA, so every operation rounds as in the baseline build): their per-bin loops then run eight
    // bins at a time where the processor has it.
    __attribute__((target_clones("default", "avx2"))) void windowFrame(int f, std::int64_t length,
                                                                       std::span<const float> samples,
                                                                       std::int64_t from,
                                                                       std::vector<float>& target) {
        float* dst = target.data();
        const std::int64_t start = static_cast<std::int64_t>(f) * kHopSize - kFrameSize / 2;
        if (start >= from &&
            start + kFrameSize <= std::min(length, from + static_cast<std::int64_t>(samples.size()))) {
            // Frames wholly inside the signal (all but the first and last few) need no bounds test,
            // which lets the compiler vectorise the windowing.
            const float* src = samples.data() + (start - from);
            const float* w = window.data();
            for (int i = 0; i < kFrameSize; ++i)
                dst[i] = src[i] * w[i];
        } else {
            for (int i = 0; i < kFrameSize; ++i) {
                const std::int64_t s = start + i;
                dst[i] =
                    (s >= 0 && s < length) ? samples[static_cast<std::size_t>(s - from)] * window[i] : 0.0f;
            }
        }
    }

    // Both frames of the pair through one complex transform (the first as the real part, the second
    // as the imaginary part), then apart again: X = (Z[k] + conj Z[N - k]) / 2 for the first,
    // (Z[k] - conj Z[N - k]) / 2i for the second. Scaled real and imaginary parts and magnitude of the
    // bins the functions read go to the unsuffixed arrays and the B ones; the power of every bin too.
    __attribute__((target_clones("default", "avx2"))) void transformPair() {
        {
            const float* __restrict a = in.data();
            const float* __restrict b = inB.data();
            float* __restrict z = &pair[0][0];
            for (int i = 0; i < kFrameSize; ++i) {
                z[2 * i] = a[i];
                z[2 * i + 1] = b[i];
            }
        }
        fft.forward(pair.data(), spectrum.data());
        const float h = 0.5f * scale;
        const float* z = &spectrum[0][0];
        // Pointers of their own: a store through a vector's data could otherwise be taken to change
        // the vector itself, and each array's address would be loaded again after every store.
        float* __restrict ra = re.data();
        float* __restrict ia = im.data();
        float* __restrict pa = power.data();
        float* __restrict ma = mag.data();
        float* __restrict rb = reB.data();
        float* __restrict ib = imB.data();
        float* __restrict pb = powerB.data();
        float* __restrict mb = magB.data();
        ra[0] = z[0] * (2 * h);
        ia[0] = 0.0f;
        pa[0] = ra[0] * ra[0];
        ma[0] = std::sqrt(pa[0]);
        rb[0] = z[1] * (2 * h);
        ib[0] = 0.0f;
        pb[0] = rb[0] * rb[0];
        mb[0] = std::sqrt(pb[0]);
        // Bins 1 to N/2 eight at a time: 1 + 8 * 128 is N/2 + 1.
        for (int k = 1; k < bins; k += 8) {
            const Spread s = spreadPair(z, k, h);
            const V8f powA = s.ar * s.ar + s.ai * s.ai, powB = s.br * s.br + s.bi * s.bi;
            std::memcpy(ra + k, &s.ar, sizeof s.ar);
            std::memcpy(ia + k, &s.ai, sizeof s.ai);
            std::memcpy(pa + k, &powA, sizeof powA);
            std::memcpy(rb + k, &s.br, sizeof s.br);
            std::memcpy(ib + k, &s.bi, sizeof s.bi);
            std::memcpy(pb + k, &powB, sizeof powB);
            if (k < usedBins) {
                const V8f magA = sqrtOf(powA), magB = sqrtOf(powB);
                std::memcpy(ma + k, &magA, sizeof magA);
                std::memcpy(mb + k, &magB, sizeof magB);
            }
        }
        frameEnergy = sumOf(pa, bins);
        frameEnergyB = sumOf(pb, bins);
    }

    // Complex-domain difference against the magnitude and phase predicted from two frames back
    // (|X1| with phase 2*phi1 - phi2, i.e. X1 * X1 * conj(X2) / (|X1| |X2|)); summed per sub-band so
    // that the beat-emphasis function can weigh the bands. Eight bins at a time, the same operations
    // on floats and on vectors of them.
    __attribute__((target_clones("default", "avx2"))) void addComplexDeviation() {
        const float *r0 = re.data(), *i0 = im.data(), *m0 = mag.data();
        const float *r1 = re1.data(), *i1 = im1.data(), *m1 = mag1.data();
        const float *r2 = re2.data(), *i2 = im2.data(), *m2 = mag2.data();
        float* dev = deviation.data();
        int k = subEdge[0];
        for (; k + 8 <= subEdge[kSubBands]; k += 8) {
            const V8f r =
                complexRise(eightAt(m0, k), eightAt(m1, k), eightAt(m2, k), eightAt(r0, k), eightAt(i0, k),
                            eightAt(r1, k), eightAt(i1, k), eightAt(r2, k), eightAt(i2, k));
            std::memcpy(dev + k, &r, sizeof r);
        }
        for (; k < subEdge[kSubBands]; ++k)
            dev[k] = complexRise(m0[k], m1[k], m2[k], r0[k], i0[k], r1[k], i1[k], r2[k], i2[k]);
        double csd = 0;
        for (int b = 0; b < kSubBands; ++b) {
            const float s = sumOf(deviation.data() + subEdge[b], subEdge[b + 1] - subEdge[b]);
            sub[b].push_back(s);
            csd += s;
        }
        out.functions[kComplex].push_back(static_cast<float>(csd));
    }

    // Rise of the log mel-band levels since the previous frame (0 for the first frame).
    __attribute__((target_clones("default", "avx2"))) void addMelFlux(bool hasPrevious) {
        // Each band in eight partial sums. The padding's zero weights meet magnitudes that are finite
        // (bins past the ones the frame works out stay zero), so they add exact zeros.
        const float* w = melWeights.weights.data();
        for (std::size_t b = 0; b < melLevel.size(); ++b) {
            const float* m = mag.data() + melWeights.first[b];
            V8f acc = {};
            for (int j = melWeights.offset[b]; j < melWeights.offset[b + 1]; j += kLanes) {
                V8f mv, wv;
                std::memcpy(&mv, m + (j - melWeights.offset[b]), sizeof mv);
                std::memcpy(&wv, w + j, sizeof wv);
                acc += mv * wv;
            }
            const float sum =
                ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
            // log(1 + x) in double: the sum loses nothing a float result could show.
            melLevel[b] = 1.0 + 100.0 * static_cast<double>(sum);
        }
        logsOf(melLevel.data(), melNow.data(), melLevel.size());
        // Rises only, as one vector loop without branches, summed in eight lanes.
        float* rise = melRise.data();
        for (std::size_t b = 0; b < mel.size(); ++b)
            rise[b] = std::max(0.0f, melNow[b] - melPrev[b]);
        const float melFlux = sumOf(rise, static_cast<int>(mel.size()));
        out.functions[kMelFlux].push_back(hasPrevious ? melFlux : 0.0f);
        melPrev.swap(melNow);
    }

    // Rise of the log magnitudes since the previous frame, summed over the bins up to 11 kHz (0 for
    // the first frame).
    __attribute__((target_clones("default", "avx2"))) void addInformationGain(bool hasPrevious) {
        {
            const float* mg = mag.data();
            float* lm = logMag.data();
            for (int k = igFirst; k < igLast; ++k)
                lm[k] = fastLog2(mg[k] + 1e-4f);
        }
        float gain = 0;
        {
            float* rise = deviation.data(); // free again: the sub-band sums are taken
            const float* __restrict now = logMag.data();
            const float* __restrict before = logMag1.data();
            for (int k = igFirst; k < igLast; ++k)
                rise[k] = std::max(0.0f, now[k] - before[k]);
            gain = sumOf(rise + igFirst, igLast - igFirst);
        }
        out.functions[kInfoGain].push_back(hasPrevious ? static_cast<float>(gain) : 0.0f);
    }

    // This frame's spectrum becomes the previous one, the previous one the one before, and the
    // pair's second frame the one at hand.
    void keepHistory() {
        const auto shift = [](std::vector<float>& now, std::vector<float>& one, std::vector<float>& two,
                              std::vector<float>& next) {
            two.swap(one);
            one.swap(now);
            now.swap(next);
        };
        shift(re, re1, re2, reB);
        shift(im, im1, im2, imB);
        shift(mag, mag1, mag2, magB);
        power.swap(powerB);
        std::swap(frameEnergy, frameEnergyB);
        logMag1.swap(logMag);
    }

    // The frames whose samples have all come in, given the signal from `chunkStart` on in `chunk`.
    // Frames that begin in an earlier chunk are read from the kept tail, joined by the head of this
    // one; all others straight from the chunk, so that no sample is copied more than once.
    void framesFrom(std::span<const float> chunk, std::int64_t chunkStart) {
        const auto ready = [&] {
            return static_cast<std::int64_t>(nextFrame) * kHopSize + kFrameSize / 2 <= received;
        };
        const auto frameStart = [&] {
            return static_cast<std::int64_t>(nextFrame) * kHopSize - kFrameSize / 2;
        };
        const std::size_t head = std::min(chunk.size(), static_cast<std::size_t>(kFrameSize));
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(head));
        for (; ready() && frameStart() < chunkStart; ++nextFrame)
            frame(nextFrame, std::numeric_limits<std::int64_t>::max(), buffer, bufferStart);
        for (; ready(); ++nextFrame)
            frame(nextFrame, std::numeric_limits<std::int64_t>::max(), chunk, chunkStart);
        // Keep what the next frames reach back to.
        const std::int64_t keep = std::max(bufferStart, frameStart());
        if (keep >= chunkStart) {
            buffer.assign(chunk.begin() + (keep - chunkStart), chunk.end());
        } else {
            buffer.erase(buffer.begin(), buffer.begin() + (keep - bufferStart));
            buffer.insert(buffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(head), chunk.end());
        }
        bufferStart = keep;
    }

    DetectionFunctions finish() {
        const std::int64_t n = received;
        const auto frames = static_cast<int>(n / kHopSize + 1);
        for (; nextFrame < frames; ++nextFrame)
            frame(nextFrame, n, buffer, bufferStart);
        flush(frames - 1);
        buffer = {};
        // Beat emphasis: each sub-band counts by how periodic it is over the whole track, so that bands
        // carrying the beat (kick, snare, hats) outweigh bands carrying sustained harmony.
        std::vector<double> weight(kSubBands, 0.0);
        for (int b = 0; b < kSubBands; ++b) {
            const auto thr = adaptiveThreshold(sub[b]);
            const double energy = std::inner_product(thr.begin(), thr.end(), thr.begin(), 0.0);
            if (energy <= 0)
                continue;
            const int minLag = static_cast<int>(60.0 * out.framesPerSecond / kMaxBpm);
            const int maxLag = static_cast<int>(60.0 * out.framesPerSecond / kMinBpm);
            // Sixteen lags at a time (the last group reaching past the longest lag, whose sums are left
            // out): sixteen independent sums in flight instead of one long chain of additions.
            double best = 0;
            for (int lag = minLag; lag <= maxLag; lag += kLagGroup) {
                double sum[kLagGroup];
                lagSums(thr.data(), thr.size(), static_cast<std::size_t>(lag), sum);
                for (int g = 0; g < kLagGroup && lag + g <= maxLag; ++g)
                    best = std::max(best, sum[g] / energy);
            }
            weight[b] = best;
        }
        auto& bef = out.functions[kBeatEmphasis];
        for (int b = 0; b < kSubBands; ++b) {
            const double sd = stddevOf(sub[b]);
            if (sd <= 0 || weight[b] <= 0)
                continue;
            for (int f = 0; f < frames; ++f)
                bef[f] += static_cast<float>(weight[b] * sub[b][f] / sd);
        }
        return std::move(out);
    }
};

RhythmExtractor::Stream::Stream() : state_(std::make_unique<State>()) {}
RhythmExtractor::Stream::~Stream() = default;

void RhythmExtractor::Stream::process(std::span<const float> chunk) {
    State& st = *state_;
    st.energy += sumOfSquares(chunk.data(), chunk.size());
    const std::int64_t chunkStart = st.received;
    st.received += static_cast<std::int64_t>(chunk.size());
    st.framesFrom(chunk, chunkStart);
}

std::size_t RhythmExtractor::Stream::retainedSamples() const {
    return state_->buffer.size();
}

std::size_t RhythmExtractor::Stream::retainedValues() const {
    std::size_t n = 0;
    for (const auto& f : state_->out.functions)
        n += f.size();
    for (const auto& b : state_->sub)
        n += b.size();
    return n;
}

RhythmExtractor::DetectionFunctions RhythmExtractor::Stream::finishFunctions() {
    return state_->finish();
}

RhythmExtractor::Result RhythmExtractor::Stream::finish(const RhythmExtractor& extractor) {
    const State& st = *state_;
    if (st.received < kFrameSize)
        return {};
    if (std::sqrt(st.energy / static_cast<double>(st.received)) < 3e-5) // digital silence
        return {};
    return extractor.beatsOf(finishFunctions());
}

RhythmExtractor::DetectionFunctions RhythmExtractor::detectionFunctions(std::span<const float> signal) const {
    Stream stream;
    stream.process(signal);
    return stream.finishFunctions();
}

std::vector<double> RhythmExtractor::trackBeats(std::span<const float> raw, double fps) const {
    const int n = static_cast<int>(raw.size());
    if (n < 4)
        return {};
    auto odf = adaptiveThreshold(raw);
    const double sd = stddevOf(odf);
    if (!(sd > 1e-9))
        return {};
    for (auto& v : odf)
        v = static_cast<float>(v / sd);

    const auto periods = beatPeriods(odf, fps);

    std::vector<double> score(n, 0.0);
    std::vector<int> from(n, -1);
    scoreBeats(odf, periods, score, from);
    // The last beat lies within one period of the end; take the best-scoring frame there.
    const int tail = std::max(1, static_cast<int>(std::lround(periods[n - 1])));
    int end = n - 1;
    for (int t = std::max(0, n - tail); t < n; ++t)
        if (score[t] > score[end])
            end = t;
    std::vector<double> beats;
    for (int t = end; t >= 0; t = from[t])
        beats.push_back(t);
    std::reverse(beats.begin(), beats.end());
    return beats;
}

double RhythmExtractor::informationGain(std::span<const double> a, std::span<const double> b) {
    if (a.size() < 2 || b.size() < 2)
        return 0.0;
    // Errors of `det` against the nearest beat of `ref`, as a fraction of the local reference interval,
    // histogrammed into kErrorBins bins with one centred on zero; the ends (+-half an interval) wrap.
    auto entropy = [](std::span<const double> det, std::span<const double> ref) {
        double hist[kErrorBins] = {};
        for (double d : det) {
            auto it = std::lower_bound(ref.begin(), ref.end(), d);
            std::size_t j;
            if (it == ref.end())
                j = ref.size() - 1;
            else if (it == ref.begin())
                j = 0;
            else {
                j = static_cast<std::size_t>(it - ref.begin());
                if (d - ref[j - 1] < ref[j] - d)
                    --j;
            }
            const double e = d - ref[j];
            double interval;
            if (e >= 0)
                interval = j + 1 < ref.size() ? ref[j + 1] - ref[j] : ref[j] - ref[j - 1];
            else
                interval = j > 0 ? ref[j] - ref[j - 1] : ref[j + 1] - ref[j];
            if (!(interval > 0))
                continue;
            const double norm = std::clamp(e / interval, -0.5, 0.5);
            int bin = static_cast<int>(std::floor((norm + 0.5) * kErrorBins + 0.5));
            bin %= kErrorBins;
            hist[bin] += 1;
        }
        double total = 0;
        for (double h : hist)
            total += h;
        if (total <= 0)
            return std::log2(static_cast<double>(kErrorBins));
        double h = 0;
        for (double c : hist)
            if (c > 0) {
                const double p = c / total;
                h -= p * std::log2(p);
            }
        return h;
    };
    const double h = std::max(entropy(a, b), entropy(b, a));
    return std::max(0.0, std::log2(static_cast<double>(kErrorBins)) - h);
}

double RhythmExtractor::tempoOfBeats(std::span<const double> beats) {
    if (beats.size() < 2)
        return 0.0;
    std::vector<double> ibi;
    for (std::size_t i = 1; i < beats.size(); ++i)
        if (beats[i] > beats[i - 1])
            ibi.push_back(beats[i] - beats[i - 1]);
    if (ibi.empty())
        return 0.0;
    std::vector<double> sorted(ibi);
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    // Frame-quantised intervals average out over a steady stretch; fills and gaps do not count.
    double sum = 0;
    int count = 0;
    for (double d : ibi)
        if (std::abs(d - median) <= 0.08 * median) {
            sum += d;
            ++count;
        }
    return count > 0 ? 60.0 * count / sum : 60.0 / median;
}

RhythmExtractor::Result RhythmExtractor::compute(std::span<const float> signal) const {
    Stream stream;
    stream.process(signal);
    return stream.finish(*this);
}

RhythmExtractor::Result RhythmExtractor::beatsOf(const DetectionFunctions& odfs) const {
    Result result;
    const double fps = odfs.framesPerSecond;
    // A detection-function peak marks the frame just after the onset: the onset lies half a hop earlier.
    const double offset = -0.5 / fps;
    std::vector<std::vector<double>> candidates;
    for (const auto& f : odfs.functions) {
        auto beats = trackBeats(f, fps);
        for (auto& b : beats)
            b = std::max(0.0, b / fps + offset);
        if (beats.size() >= 2)
            candidates.push_back(std::move(beats));
    }
    if (candidates.empty())
        return result;

    // Committee: the sequence with the highest mean agreement with all the others.
    std::size_t chosen = 0;
    double bestAgreement = 0;
    if (candidates.size() > 1) {
        const std::size_t m = candidates.size();
        std::vector<double> mean(m, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = i + 1; j < m; ++j) {
                const double g = informationGain(candidates[i], candidates[j]);
                mean[i] += g;
                mean[j] += g;
            }
        for (std::size_t i = 0; i < m; ++i) {
            mean[i] /= static_cast<double>(m - 1);
            if (mean[i] > bestAgreement) {
                bestAgreement = mean[i];
                chosen = i;
            }
        }
    }
    std::vector<double> chosenFrames(candidates[chosen].size());
    for (std::size_t i = 0; i < chosenFrames.size(); ++i)
        chosenFrames[i] = (candidates[chosen][i] - offset) * fps;
    result.evidence = beatEvidence(odfs.functions, chosenFrames, fps);
    result.evidence.agreement = bestAgreement;
    const auto beats = smoothBeats(candidates[chosen]);
    result.confidence = bestAgreement;
    result.bpm = tempoOfBeats(beats);
    result.ticks.assign(beats.begin(), beats.end());
    return result;
}

} // namespace EssentiaBridge
