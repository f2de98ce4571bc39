#include "KestruneCore/Services/Analysis/LoudnessAnalyzer.h"

#include <algorithm>
#include <cmath>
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
constexpr std::size_t kPeakBlock = 1024;
constexpr std::size_t kPeakStretch = 64;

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
// channel leaves lane 1 idle), and adds their weighted squares to the hop sums. Direct form I: the feedback
// term of the previous output is added last, so the loop-carried path is one multiply and one add.
using Double2 = double __attribute__((vector_size(16)));

// The weighted energies go straight into per-hop sums: hops[0] takes the first `firstHop` frames, each
// further entry the next hopLength frames. No per-frame array is filled and summed again.
void kWeightPair(const float* x, std::size_t stride, bool pair, std::size_t frames, const Section& a,
                 const Section& b, const double* gain, double (*state)[4], std::size_t firstHop,
                 std::size_t hopLength, double* hops) {
    // Rows 0 and 1 (one per lane): the last two inputs and shelf outputs; rows 2 and 3: the last two
    // K-weighted outputs.
    Double2 x1 = {state[0][0], state[1][0]}, x2 = {state[0][1], state[1][1]};
    Double2 y1 = {state[0][2], state[1][2]}, y2 = {state[0][3], state[1][3]};
    Double2 z1 = {state[2][0], state[3][0]}, z2 = {state[2][1], state[3][1]};
    const Double2 g = {gain[0], pair ? gain[1] : 0.0};
    std::size_t f = 0, room = firstHop;
    for (double* hop = hops; f < frames; ++hop, room = hopLength) {
        const std::size_t end = f + std::min(frames - f, room);
        Double2 sum = {0.0, 0.0};
        for (; f < end; ++f) {
            const Double2 in = {static_cast<double>(x[f * stride]),
                                pair ? static_cast<double>(x[f * stride + 1]) : 0.0};
            const Double2 y = (a.b0 * in + a.b1 * x1 + a.b2 * x2 - a.a2 * y2) - a.a1 * y1;
            const Double2 z = (b.b0 * y + b.b1 * y1 + b.b2 * y2 - b.a2 * z2) - b.a1 * z1;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = y;
            z2 = z1;
            z1 = z;
            sum += g * z * z;
        }
        *hop += sum[0] + sum[1];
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

__attribute__((target_clones("default", "avx2"))) float
LoudnessMeter::interpolatedPeak(const float* buffer, std::size_t outputs, const float* coefficients,
                                float* scratch) {
    // Written as an axpy per tap so that the compiler vectorises over the outputs.
    std::fill(scratch, scratch + outputs, 0.0f);
    for (int k = 0; k < kTaps; ++k) {
        const float c = coefficients[k];
        const float* in = buffer + k;
        for (std::size_t i = 0; i < outputs; ++i)
            scratch[i] += c * in[i];
    }
    float peak = 0;
    for (std::size_t i = 0; i < outputs; ++i)
        peak = std::max(peak, std::fabs(scratch[i]));
    return peak;
}

void LoudnessMeter::updateTruePeak(std::span<const float> interleaved, std::size_t frames) {
    const auto C = static_cast<std::size_t>(channels_);
    const auto& table = interpolationTable();
    constexpr std::size_t H = kTaps - 1;
    peakBuffer_.resize(H + std::min(frames, kPeakBlock));
    peakScratch_.resize(kPeakBlock);
    for (std::size_t c = 0; c < C; ++c) {
        ChannelState& st = state_[c];
        for (std::size_t start = 0; start < frames; start += kPeakBlock) {
            const std::size_t n = std::min(kPeakBlock, frames - start);
            float* buf = peakBuffer_.data();
            std::copy(st.history.begin(), st.history.end(), buf);
            const float* x = interleaved.data() + start * C + c;
            float blockMax = 0;
            for (std::size_t i = 0; i < n; ++i) {
                buf[H + i] = x[i * C];
                blockMax = std::max(blockMax, std::fabs(buf[H + i]));
            }
            samplePeak_ = std::max(samplePeak_, blockMax);
            float localMax = blockMax;
            for (std::size_t i = 0; i < H; ++i)
                localMax = std::max(localMax, std::fabs(buf[i]));
            // An interpolated value cannot exceed the local maximum times the filter's absolute gain,
            // so stretches too quiet to raise the peak are skipped.
            if (localMax * table.absoluteGain > std::max(samplePeak_, interpolatedPeak_)) {
                // The same bound again over short stretches: in loud music most of a block still lies
                // too far below the peak found so far to matter.
                for (std::size_t s = 0; s < n; s += kPeakStretch) {
                    const std::size_t m = std::min(kPeakStretch, n - s);
                    float stretchMax = 0;
                    for (std::size_t i = s; i < s + m + H; ++i)
                        stretchMax = std::max(stretchMax, std::fabs(buf[i]));
                    if (!(stretchMax * table.absoluteGain > std::max(samplePeak_, interpolatedPeak_)))
                        continue;
                    for (int p = 0; p < kPhases; ++p)
                        interpolatedPeak_ =
                            std::max(interpolatedPeak_, interpolatedPeak(buf + s, m, table.coefficients[p],
                                                                         peakScratch_.data()));
                }
            }
            std::copy(buf + n, buf + n + H, st.history.begin());
        }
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
        float scratch[H];
        for (const ChannelState& st : state_) {
            std::copy(st.history.begin(), st.history.end(), buf);
            std::fill(buf + H, buf + 2 * H, 0.0f);
            for (int p = 0; p < kPhases; ++p)
                peak = std::max(peak, interpolatedPeak(buf, H, table.coefficients[p], scratch));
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
