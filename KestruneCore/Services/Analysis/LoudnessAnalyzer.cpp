#include "KestruneCore/Services/Analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace KestruneCore {

namespace {

constexpr int kTaps = LoudnessMeter::kTruePeakTaps;
// Phases 1..3 of the 4x interpolation; phase 0 is the input sample itself.
constexpr int kPhases = 3;
// Interpolation point of an output lies between buffer[i + kCentre] and buffer[i + kCentre + 1].
constexpr int kCentre = kTaps / 2 - 1;

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc fractional-delay filters, one per phase, each normalised to unit gain at DC.
// A beta of 8 keeps the passband within a few hundredths of a dB up to 0.9 of the Nyquist frequency.
struct InterpolationTable {
    alignas(32) float coefficients[kPhases][kTaps];
    // Largest sum of absolute coefficients over the phases: no interpolated value exceeds the
    // largest nearby input magnitude by more than this factor.
    float absoluteGain = 0;

    InterpolationTable() {
        constexpr double beta = 8.0;
        const double radius = kTaps / 2.0;
        const double norm = besselI0(beta);
        for (int p = 0; p < kPhases; ++p) {
            const double fraction = (p + 1) / 4.0;
            double h[kTaps];
            double sum = 0;
            for (int k = 0; k < kTaps; ++k) {
                const double t = fraction - (k - kCentre);
                const double sinc = std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
                const double r = t / radius;
                const double window = r * r < 1 ? besselI0(beta * std::sqrt(1 - r * r)) / norm : 0.0;
                h[k] = sinc * window;
                sum += h[k];
            }
            double l1 = 0;
            for (int k = 0; k < kTaps; ++k) {
                coefficients[p][k] = static_cast<float>(h[k] / sum);
                l1 += std::fabs(h[k] / sum);
            }
            absoluteGain = std::max(absoluteGain, static_cast<float>(l1 * 1.0001));
        }
    }
};

const InterpolationTable& interpolationTable() {
    static const InterpolationTable table;
    return table;
}

// Short enough that the pruning below skips quiet stretches inside loud passages.
constexpr std::size_t kPeakStretch = 64;

using Float4 = float __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));

using Bits4 = std::int32_t __attribute__((vector_size(16)));
using Bits8 = std::int32_t __attribute__((vector_size(32)));

// |v| lane by lane, as std::fabs: the sign bit cleared.
Float4 magnitude(Float4 v) {
    return reinterpret_cast<Float4>(reinterpret_cast<Bits4>(v) & 0x7FFFFFFF);
}

} // namespace

std::vector<double> LoudnessMeter::channelWeights(int channels) {
    constexpr double s = 1.41;
    switch (channels) {
    case 1:
        return {1.0};
    case 2:
        return {1.0, 1.0};
    case 3: // L R C
        return {1.0, 1.0, 1.0};
    case 4: // quad: L R BL BR
        return {1.0, 1.0, s, s};
    case 5: // 5.0: L R C BL BR
        return {1.0, 1.0, 1.0, s, s};
    case 6: // 5.1: L R C LFE BL BR
        return {1.0, 1.0, 1.0, 0.0, s, s};
    case 7: // 6.1: L R C LFE BC SL SR
        return {1.0, 1.0, 1.0, 0.0, s, s, s};
    case 8: // 7.1: L R C LFE BL BR SL SR
        return {1.0, 1.0, 1.0, 0.0, s, s, s, s};
    default:
        return std::vector<double>(static_cast<std::size_t>(std::max(channels, 1)), 1.0);
    }
}

LoudnessMeter::LoudnessMeter(int channels, double sampleRate)
    : channels_(std::max(channels, 1)), sampleRate_(std::max(sampleRate, 10.0)),
      weights_(channelWeights(channels_)), state_(static_cast<std::size_t>(channels_)) {
    // The two K-weighting stages for this rate, by the bilinear transform of the analogue prototypes
    // of BS.1770; at 48 kHz these reproduce the coefficients published in the recommendation.
    {
        const double f0 = 1681.974450955533, gainDB = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(std::numbers::pi * f0 / sampleRate_);
        const double vh = std::pow(10.0, gainDB / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        shelf_ = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / sampleRate_);
        const double a0 = 1.0 + k / q + k * k;
        highPass_ = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    // Rounded rather than truncated so that four hops make one 400 ms block at every rate.
    hopLength_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(sampleRate_ / 10.0)));
}

void LoudnessMeter::addInterleaved(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels_);
    if (frames == 0)
        return;
    filterAndAccumulate(interleaved, frames);
    updateTruePeak(interleaved, frames);
    frames_ += static_cast<std::int64_t>(frames);
}

namespace {

struct Section {
    double b0, b1, b2, a1, a2;
};

// K-weights up to two channels of an interleaved buffer at once, one channel per vector lane (a lone
// channel leaves its lanes idle), and adds their weighted squares to the hop sums. Direct form I: the
// feedback term of the previous output is added last, so the loop-carried path is one multiply and one
// add.
//
// The two stages share one four-lane vector: lanes 0 and 1 make the shelf output y of frame f while
// lanes 2 and 3 make the high-pass output z of frame f - kLag, whose input was made kLag steps before
// and waits in a ring. The high-pass input enters the longest chain of a step (three multiply-adds before
// the feedback term), so the lag spreads that chain over kLag steps and the step is held up only by the
// feedback of the previous output. Every lane does the operations of its stage in the stage's own order,
// so the outputs are exactly those of running the stages one after the other.
using Double2 = double __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
constexpr std::size_t kLag = 8;

Double2 lower(const Double4& v) {
    return Double2{v[0], v[1]};
}
Double2 upper(const Double4& v) {
    return Double2{v[2], v[3]};
}

// One stage on its own: inputs u0 (now), u1, u2 (before), outputs w1, w2 (before).
[[gnu::always_inline]] inline Double2 stage(const Section& s, Double2 u0, Double2 u1, Double2 u2, Double2 w1,
                                            Double2 w2) {
    return (s.b0 * u0 + s.b1 * u1 + s.b2 * u2 - s.a2 * w2) - s.a1 * w1;
}

// The weighted energies go straight into per-hop sums: hops[0] takes the first `firstHop` frames, each
// further entry the next hopLength frames. No per-frame array is filled and summed again. A processor
// with fused multiply-add runs the steps with it.
__attribute__((target_clones("default", "fma"))) void
kWeightPair(const float* x, std::size_t stride, bool pair, std::size_t frames, const Section& a,
            const Section& b, const double* gain, double (*state)[4], std::size_t firstHop,
            std::size_t hopLength, double* hops) {
    auto input = [&](std::size_t f) {
        return Double2{static_cast<double>(x[f * stride]),
                       pair ? static_cast<double>(x[f * stride + 1]) : 0.0};
    };
    // Rows 0 and 1 (one per lane): the last two inputs and shelf outputs; rows 2 and 3: the last two
    // K-weighted outputs.
    Double2 x1 = {state[0][0], state[1][0]}, x2 = {state[0][1], state[1][1]};
    Double2 y1 = {state[0][2], state[1][2]}, y2 = {state[0][3], state[1][3]};
    Double2 z1 = {state[2][0], state[3][0]}, z2 = {state[2][1], state[3][1]};
    const Double2 g2 = {gain[0], pair ? gain[1] : 0.0};
    const Double4 g = {0.0, 0.0, g2[0], g2[1]};

    // The vectors before the step for high-pass frame k: u1 = {in(k+L-1), y(k-1)}, u2 = {in(k+L-2),
    // y(k-2)}, w1 = {y(k+L-1), z(k-1)}, w2 = {y(k+L-2), z(k-2)}, and ring[k % L] = y(k), with L = kLag.
    // The step gives {y(k+L), z(k)}. Frames 0 to L-1 get their shelf outputs on their own first.
    const bool pipelined = frames > kLag;
    Double2 ring[kLag] = {};
    Double4 u1{}, u2{}, w1{}, w2{};
    if (pipelined) {
        Double2 in1 = x1, in2 = x2, yA = y1, yB = y2;
        for (std::size_t f = 0; f < kLag; ++f) {
            const Double2 in = input(f);
            ring[f] = stage(a, in, in1, in2, yA, yB);
            in2 = in1, in1 = in, yB = yA, yA = ring[f];
        }
        u1 = Double4{in1[0], in1[1], y1[0], y1[1]};
        u2 = Double4{in2[0], in2[1], y2[0], y2[1]};
        w1 = Double4{yA[0], yA[1], z1[0], z1[1]};
        w2 = Double4{yB[0], yB[1], z2[0], z2[1]};
    }
    const Double4 b0 = {a.b0, a.b0, b.b0, b.b0}, b1 = {a.b1, a.b1, b.b1, b.b1}, b2 = {a.b2, a.b2, b.b2, b.b2};
    const Double4 a1 = {a.a1, a.a1, b.a1, b.a1}, a2 = {a.a2, a.a2, b.a2, b.a2};
    // The high-pass outputs of the last frames, made once the shelf is through.
    Double2 tail[kLag] = {};
    std::size_t tailFrom = frames;      // frame of tail[0]
    std::size_t k = 0, room = firstHop; // k: the frame whose high-pass output comes next
    for (double* hop = hops; k < frames; ++hop, room = hopLength) {
        const std::size_t end = k + std::min(frames - k, room);
        Double4 sum = {};
        for (; k < end && k + kLag < frames; ++k) {
            const Double2 in = input(k + kLag);
            Double2& slot = ring[k % kLag];
            const Double4 u0 = {in[0], in[1], slot[0], slot[1]};
            const Double4 w = (b0 * u0 + b1 * u1 + b2 * u2 - a2 * w2) - a1 * w1;
            slot = lower(w);
            u2 = u1;
            u1 = u0;
            w2 = w1;
            w1 = w;
            sum += g * w * w;
        }
        if (k < end && tailFrom == frames) {
            // The shelf is through: the last high-pass outputs (all of them for a short chunk).
            tailFrom = k;
            if (pipelined) {
                // Here k = n - L for n frames: the ring holds y(n-L) ... y(n-1).
                Double2 yA = upper(u1), yB = upper(u2), zA = upper(w1), zB = upper(w2);
                for (std::size_t j = 0; j < kLag; ++j) {
                    const Double2 y = ring[(k + j) % kLag];
                    tail[j] = stage(b, y, yA, yB, zA, zB);
                    yB = yA, yA = y, zB = zA, zA = tail[j];
                }
                x1 = lower(u1), x2 = lower(u2), y1 = lower(w1), y2 = lower(w2), z1 = zA, z2 = zB;
            } else {
                for (std::size_t f = 0; f < frames; ++f) {
                    const Double2 in = input(f);
                    const Double2 y = stage(a, in, x1, x2, y1, y2);
                    const Double2 z = stage(b, y, y1, y2, z1, z2);
                    x2 = x1, x1 = in, y2 = y1, y1 = y, z2 = z1, z1 = z;
                    tail[f] = z;
                }
            }
        }
        for (; k < end; ++k) {
            const Double2 e = g2 * tail[k - tailFrom] * tail[k - tailFrom];
            sum[2] += e[0];
            sum[3] += e[1];
        }
        *hop += sum[2] + sum[3];
    }
    for (int l = 0; l < 2; ++l) {
        state[l][0] = x1[l];
        state[l][1] = x2[l];
        state[l][2] = y1[l];
        state[l][3] = y2[l];
        state[2 + l][0] = z1[l];
        state[2 + l][1] = z2[l];
    }
}

} // namespace

void LoudnessMeter::filterAndAccumulate(std::span<const float> interleaved, std::size_t frames) {
    const auto C = static_cast<std::size_t>(channels_);
    const std::size_t firstHop = hopLength_ - hopFill_;
    const std::size_t hops = 1 + (frames > firstHop ? (frames - firstHop + hopLength_ - 1) / hopLength_ : 0);
    hopSums_.assign(hops, 0.0);
    const Section a{shelf_.b0, shelf_.b1, shelf_.b2, shelf_.a1, shelf_.a2};
    const Section b{highPass_.b0, highPass_.b1, highPass_.b2, highPass_.a1, highPass_.a2};
    std::size_t c = 0;
    while (c < C) {
        const int lanes = C - c >= 2 ? 2 : 1;
        double gain[2] = {weights_[c], lanes == 2 ? weights_[c + 1] : 0.0};
        double state[4][4] = {};
        for (int l = 0; l < lanes; ++l) {
            const ChannelState& st = state_[c + l];
            state[l][0] = st.x1, state[l][1] = st.x2, state[l][2] = st.y1, state[l][3] = st.y2;
            state[2 + l][0] = st.z1, state[2 + l][1] = st.z2;
        }
        const float* x = interleaved.data() + c;
        kWeightPair(x, C, lanes == 2, frames, a, b, gain, state, firstHop, hopLength_, hopSums_.data());
        for (int l = 0; l < lanes; ++l) {
            ChannelState& st = state_[c + l];
            st.x1 = state[l][0], st.x2 = state[l][1], st.y1 = state[l][2], st.y2 = state[l][3];
            st.z1 = state[2 + l][0], st.z2 = state[2 + l][1];
        }
        c += static_cast<std::size_t>(lanes);
    }
    std::size_t f = 0;
    for (std::size_t h = 0; f < frames; ++h) {
        const std::size_t take = std::min(frames - f, hopLength_ - hopFill_);
        hopEnergy_ += hopSums_[h];
        hopFill_ += take;
        f += take;
        if (hopFill_ == hopLength_) {
            hopEnergies_.push_back(hopEnergy_);
            hopEnergy_ = 0;
            hopFill_ = 0;
        }
    }
}

// Each output is the sum over the taps, in tap order from 0, of coefficient times input: sixteen outputs
// of all three phases at a time in registers (six independent chains of additions), each input vector
// loaded once for the three phases; the few outputs after the last sixteen one by one.
__attribute__((target_clones("default", "avx2"))) float
LoudnessMeter::interpolatedPeak(const float* buffer, std::size_t outputs,
                                const float (*coefficients)[kTaps]) {
    Float8 peak8 = {};
    std::size_t i = 0;
    auto keepLargest = [&peak8](const Float8& a) {
        const auto m = reinterpret_cast<Float8>(reinterpret_cast<Bits8>(a) & 0x7FFFFFFF);
        peak8 = peak8 < m ? m : peak8;
    };
    for (; i + 16 <= outputs; i += 16) {
        Float8 a0 = {}, a1 = {}, a2 = {}, b0 = {}, b1 = {}, b2 = {};
        for (int k = 0; k < kTaps; ++k) {
            Float8 in, next;
            std::memcpy(&in, buffer + i + k, sizeof in);
            std::memcpy(&next, buffer + i + 8 + k, sizeof next);
            a0 += coefficients[0][k] * in;
            a1 += coefficients[1][k] * in;
            a2 += coefficients[2][k] * in;
            b0 += coefficients[0][k] * next;
            b1 += coefficients[1][k] * next;
            b2 += coefficients[2][k] * next;
        }
        for (const Float8& a : {a0, a1, a2, b0, b1, b2})
            keepLargest(a);
    }
    float peak = 0;
    for (int l = 0; l < 8; ++l)
        peak = std::max(peak, peak8[l]);
    for (; i < outputs; ++i)
        for (int p = 0; p < kPhases; ++p) {
            float a = 0;
            for (int k = 0; k < kTaps; ++k)
                a += coefficients[p][k] * buffer[i + k];
            peak = std::max(peak, std::fabs(a));
        }
    return peak;
}

namespace {

// Largest magnitude in x[0, n); a NaN counts as nothing, as with std::max. Four lanes, as every x86-64
// has them.
float largestMagnitude(const float* x, std::size_t n) {
    Float4 most = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Float4 v;
        std::memcpy(&v, x + i, sizeof v);
        v = magnitude(v);
        most = most < v ? v : most;
    }
    float m = 0;
    for (int l = 0; l < 4; ++l)
        m = std::max(m, most[l]);
    for (; i < n; ++i)
        m = std::max(m, std::fabs(x[i]));
    return m;
}

// The largest magnitude of every channel in each stretch of kPeakStretch frames (the last one may be
// shorter) of an interleaved buffer: most[k * channels + c]. Stereo is read two frames per vector.
void stretchMaxima(const float* x, std::size_t channels, std::size_t frames, std::vector<float>& most) {
    const std::size_t stretches = (frames + kPeakStretch - 1) / kPeakStretch;
    most.assign(stretches * channels, 0.0f);
    for (std::size_t k = 0; k < stretches; ++k) {
        const std::size_t from = k * kPeakStretch, to = std::min(frames, from + kPeakStretch);
        float* out = most.data() + k * channels;
        if (channels == 1) {
            out[0] = largestMagnitude(x + from, to - from);
        } else if (channels == 2) {
            Float4 m0 = {}, m1 = {};
            std::size_t f = from;
            for (; f + 4 <= to; f += 4) {
                Float4 v0, v1;
                std::memcpy(&v0, x + 2 * f, sizeof v0);
                std::memcpy(&v1, x + 2 * f + 4, sizeof v1);
                v0 = magnitude(v0);
                v1 = magnitude(v1);
                m0 = m0 < v0 ? v0 : m0;
                m1 = m1 < v1 ? v1 : m1;
            }
            // Lanes 0 and 2 hold the first channel, 1 and 3 the second.
            for (int l = 0; l < 4; l += 2) {
                out[0] = std::max({out[0], m0[l], m1[l]});
                out[1] = std::max({out[1], m0[l + 1], m1[l + 1]});
            }
            for (; f < to; ++f)
                for (std::size_t c = 0; c < 2; ++c)
                    out[c] = std::max(out[c], std::fabs(x[2 * f + c]));
        } else {
            for (std::size_t f = from; f < to; ++f)
                for (std::size_t c = 0; c < channels; ++c)
                    out[c] = std::max(out[c], std::fabs(x[f * channels + c]));
        }
    }
}

} // namespace

// The true peak is the largest of all samples and all interpolated points, so a stretch whose points
// cannot beat the peak found so far is skipped: that leaves the result as it is. A point is at most the
// filter's absolute gain times the largest magnitude among the samples it is made of, which lie in its
// stretch and the kTruePeakTaps - 1 samples before. Only the stretches that pass this test are copied out
// and interpolated; in ordinary music they are few.
void LoudnessMeter::updateTruePeak(std::span<const float> interleaved, std::size_t frames) {
    const auto C = static_cast<std::size_t>(channels_);
    const auto& table = interpolationTable();
    constexpr std::size_t H = kTaps - 1;
    stretchMaxima(interleaved.data(), C, frames, stretchMax_);
    const std::size_t stretches = stretchMax_.size() / C;
    peakBuffer_.resize(H + kPeakStretch);
    for (std::size_t c = 0; c < C; ++c) {
        ChannelState& st = state_[c];
        const std::array<float, H> history = st.history;
        // Sample i of this channel; negative indices reach into the history.
        auto sample = [&](std::ptrdiff_t i) {
            return i < 0 ? history[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(H) + i)]
                         : interleaved[static_cast<std::size_t>(i) * C + c];
        };
        for (std::size_t k = 0; k < stretches; ++k)
            samplePeak_ = std::max(samplePeak_, stretchMax_[k * C + c]);
        float before = largestMagnitude(history.data(), H); // of the stretch before, at least H samples
        for (std::size_t k = 0; k < stretches; ++k) {
            const float own = stretchMax_[k * C + c];
            const float bar = std::max(samplePeak_, interpolatedPeak_);
            const bool mayRise = std::max(own, before) * table.absoluteGain > bar;
            before = own;
            if (!mayRise)
                continue;
            const auto s = static_cast<std::ptrdiff_t>(k * kPeakStretch);
            const std::size_t m = std::min(kPeakStretch, frames - k * kPeakStretch);
            float* buf = peakBuffer_.data();
            for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(H + m); ++i)
                buf[i] = sample(s - static_cast<std::ptrdiff_t>(H) + i);
            // The exact bound over the samples the points are made of, before the work of making them.
            if (!(largestMagnitude(buf, H + m) * table.absoluteGain > bar))
                continue;
            interpolatedPeak_ = std::max(interpolatedPeak_, interpolatedPeak(buf, m, table.coefficients));
        }
        for (std::size_t j = 0; j < H; ++j)
            st.history[j] = sample(static_cast<std::ptrdiff_t>(frames) - static_cast<std::ptrdiff_t>(H) +
                                   static_cast<std::ptrdiff_t>(j));
    }
}

LoudnessResult LoudnessMeter::result() const {
    LoudnessResult r;
    if (frames_ < 2)
        return r;

    // The last interpolation points need samples after the end: the signal is taken as silent there.
    float peak = std::max(samplePeak_, interpolatedPeak_);
    {
        const auto& table = interpolationTable();
        constexpr std::size_t H = kTaps - 1;
        float buf[2 * H]{};
        for (const ChannelState& st : state_) {
            std::copy(st.history.begin(), st.history.end(), buf);
            std::fill(buf + H, buf + 2 * H, 0.0f);
            peak = std::max(peak, interpolatedPeak(buf, H, table.coefficients));
        }
    }
    r.truePeakDBTP = 20.0 * std::log10(std::max(static_cast<double>(peak), 1e-7));

    if (hopEnergies_.size() < 4)
        return r;
    const double blockLength = 4.0 * static_cast<double>(hopLength_);
    const std::size_t blocks = hopEnergies_.size() - 3;
    std::vector<double> z(blocks);
    double running = hopEnergies_[0] + hopEnergies_[1] + hopEnergies_[2];
    for (std::size_t j = 0; j < blocks; ++j) {
        running += hopEnergies_[j + 3];
        z[j] = running / blockLength;
        running -= hopEnergies_[j];
    }
    auto loudness = [](double energy) {
        return -0.691 + 10.0 * (energy > 1e-12 ? std::log10(energy) : -12.0);
    };

    double sum = 0;
    std::size_t kept = 0;
    for (double e : z)
        if (loudness(e) >= -70.0) {
            sum += e;
            ++kept;
        }
    if (kept == 0)
        return r;
    const double relativeGate = loudness(sum / static_cast<double>(kept)) - 10.0;
    double gatedSum = 0;
    std::size_t gated = 0;
    for (double e : z) {
        const double l = loudness(e);
        if (l >= -70.0 && l >= relativeGate) {
            gatedSum += e;
            ++gated;
        }
    }
    r.integratedLUFS = gated > 0 ? loudness(gatedSum / static_cast<double>(gated))
                                 : loudness(sum / static_cast<double>(kept));
    return r;
}

LoudnessResult LoudnessAnalyzer::measure(std::span<const float> interleaved, int channels,
                                         double sampleRate) {
    LoudnessMeter meter(channels, sampleRate);
    meter.addInterleaved(interleaved);
    return meter.result();
}

LoudnessResult LoudnessAnalyzer::analyze(const AudioDecoder::DecodedFile& file) const {
    if (!file.nativeSamples.empty() && file.channels >= 1 && file.nativeSampleRate > 0)
        return measure(file.nativeSamples, file.channels, file.nativeSampleRate);
    if (file.sampleRate <= 0)
        return {};
    return measure(file.samples, 1, file.sampleRate);
}

} // namespace KestruneCore
