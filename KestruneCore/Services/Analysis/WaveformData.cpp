#include "KestruneCore/Services/Analysis/WaveformData.h"

#include "EssentiaBridge/Fft.h"
#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneSupport/Processors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace KestruneCore {

namespace {

constexpr std::int64_t kMinimumHop = 64;
// Chunks of a few hundred kilobytes stay in the cache from the decoder to the FFTs.
constexpr std::int64_t kCachedChunkFrames = 32768;
// Below this many points a run is not worth a reader and a thread of its own.
constexpr std::size_t kMinimumPointsPerSegment = 256;
constexpr int kMaxSegments = 4;

int fftSizeFor(std::int64_t framesPerPoint) {
    for (int n : {256, 512, 1024, 2048})
        if (framesPerPoint <= n)
            return n;
    return 4096;
}

// One pass over a hop: the windowed FFT input from its first n samples (zeros past the hop's
// end) and the largest |sample| of the whole hop, for the mono sample `mono(j)`. Eight running
// maxima let the compiler use vector registers; a maximum does not depend on the order it is
// taken in, and each value is the plain loops' value.
template <class Mono>
float windowAndPeak(const Mono& mono, std::size_t hop, std::size_t n, const float* window, float* input) {
    const std::size_t head = std::min(hop, n);
    float lanes[8] = {};
    auto take = [&](std::size_t k, float m) {
        const float a = std::fabs(m);
        lanes[k] = a > lanes[k] ? a : lanes[k];
    };
    std::size_t j = 0;
    for (; j + 8 <= head; j += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            const float m = mono(j + k);
            input[j + k] = m * window[j + k];
            take(k, m);
        }
    for (; j < head; ++j) {
        const float m = mono(j);
        input[j] = m * window[j];
        take(0, m);
    }
    std::fill(input + head, input + n, 0.0f);
    for (; j + 8 <= hop; j += 8)
        for (std::size_t k = 0; k < 8; ++k)
            take(k, mono(j + k));
    for (; j < hop; ++j)
        take(0, mono(j));
    return *std::max_element(lanes, lanes + 8);
}

// A run of points [first, last); `reached` is the first point it did not compute.
struct Segment {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t reached = 0;
    // A read error or an early end kept it from what it had to read.
    bool cutShort = true;
};

// Decodes the frames of the segment's points from `reader`, placed at its first point, and stores
// their values before scaling. Decoding and FFTs take turns on one thread over chunks small
// enough to stay in the processor's cache between the two. The segment that ends the file reads
// on to its end, as one pass over the whole would.
void computeSegment(AudioFileReader& reader, const WaveformData::Layout& l, bool toTheEnd,
                    std::vector<WaveformData::Point>& points, Segment& seg) {
    const auto& fft = EssentiaBridge::RealFft::ofSize(l.fftSize);
    const auto n = static_cast<std::size_t>(l.fftSize);
    std::vector<float> window(n);
    EssentiaBridge::hannWindow(window);
    EssentiaBridge::FftwBuffer<float> input(n);
    EssentiaBridge::FftwBuffer<fftwf_complex> spectrum(n / 2 + 1);
    const auto hop = static_cast<std::size_t>(l.hop);
    const int channels = reader.channels();
    const auto c = static_cast<std::size_t>(channels);
    auto bandEnergy = [&](int from, int to) {
        double sum = 0;
        for (int k = from; k <= to; ++k)
            sum += static_cast<double>(spectrum[static_cast<std::size_t>(k)][0]) *
                       spectrum[static_cast<std::size_t>(k)][0] +
                   static_cast<double>(spectrum[static_cast<std::size_t>(k)][1]) *
                       spectrum[static_cast<std::size_t>(k)][1];
        return static_cast<float>(std::sqrt(sum));
    };

    // Whole hops per chunk; the layout's read size is an upper bound.
    const std::int64_t chunkFrames =
        std::min(l.readFrames, std::max<std::int64_t>(1, kCachedChunkFrames / l.hop) * l.hop);
    std::vector<float> chunk(static_cast<std::size_t>(chunkFrames) * c);
    std::size_t next = seg.first;
    while (next < seg.last) {
        const std::int64_t want =
            toTheEnd
                ? chunkFrames
                : std::min<std::int64_t>(chunkFrames, static_cast<std::int64_t>(seg.last - next) * l.hop);
        const std::int64_t got = reader.readInto(want, chunk.data());
        if (got <= 0)
            break;
        for (std::size_t o = 0; o + hop <= static_cast<std::size_t>(got) && next < seg.last; o += hop) {
            const float* base = chunk.data() + o * c;
            // The common layouts get loops the compiler vectorises; the mean is the same sum over
            // the same count in every branch.
            float peak = 0;
            if (channels == 1) {
                peak = windowAndPeak([base](std::size_t j) { return base[j]; }, hop, n, window.data(),
                                     input.data());
            } else if (channels == 2) {
                peak = windowAndPeak([base](std::size_t j) { return (base[2 * j] + base[2 * j + 1]) / 2.0f; },
                                     hop, n, window.data(), input.data());
            } else {
                peak = windowAndPeak(
                    [base, c, channels](std::size_t j) {
                        float sum = 0;
                        for (std::size_t ch = 0; ch < c; ++ch)
                            sum += base[j * c + ch];
                        return sum / static_cast<float>(channels);
                    },
                    hop, n, window.data(), input.data());
            }
            fft.forward(input.data(), spectrum.data());
            WaveformData::Point& p = points[next++];
            p.low = bandEnergy(1, l.lowEnd);
            p.mid = bandEnergy(l.lowEnd + 1, l.midEnd);
            p.high = bandEnergy(l.midEnd + 1, l.fftSize / 2 - 1);
            p.peak = peak;
        }
        if (got < want)
            break;
    }
    seg.reached = next;
    // Any segment but the last must have read all of its frames.
    seg.cutShort = toTheEnd ? reader.endedShort() : reader.failed() || next < seg.last;
}

} // namespace

WaveformData::Layout WaveformData::layout(std::int64_t frames, double sampleRate, int targetPointCount) {
    Layout l;
    l.framesPerPoint = frames / std::max(targetPointCount, 1);
    l.hop = std::max(l.framesPerPoint, kMinimumHop);
    l.fftSize = fftSizeFor(l.framesPerPoint);
    const int n = l.fftSize;
    const double binHz = sampleRate / n;
    l.lowEnd = std::max(1, std::min(n / 2 - 1, static_cast<int>(250.0 / binHz)));
    l.midEnd = std::max(l.lowEnd + 1, std::min(n / 2 - 1, static_cast<int>(2500.0 / binHz)));
    l.pointCount = frames / l.hop;
    if (l.framesPerPoint < 1024) {
        l.hopsPerRead = 256;
    } else {
        const std::int64_t k = l.hop / 1024;
        l.hopsPerRead = k <= 256 ? 256 / k : 1;
    }
    l.readFrames = l.hopsPerRead * l.hop;
    return l;
}

WaveformComputation WaveformData::compute(const std::filesystem::path& file, int targetPointCount) {
    std::optional<AudioFileReader> reader;
    try {
        reader.emplace(file);
    } catch (const AnalyserError&) {
        return {};
    }
    const std::int64_t frames = reader->lengthFrames();
    const double rate = reader->sampleRate();
    if (frames <= 0 || rate <= 0)
        return {};
    const Layout l = layout(frames, rate, targetPointCount);
    // At or below about 500 Hz the middle band would end past the last bin: no split exists.
    if (l.midEnd > l.fftSize / 2 - 1 || l.readFrames > std::numeric_limits<std::uint32_t>::max())
        return {};

    WaveformData out;
    out.durationSeconds = static_cast<double>(frames) / rate;
    out.points.assign(static_cast<std::size_t>(l.pointCount), Point{});

    // A long file is cut into runs of points that decode side by side on the processors there are,
    // each from a reader of its own placed at its first point (placing is sample-exact). A length
    // the file only estimates is read in one pass.
    const std::size_t count = out.points.size();
    std::size_t segments = 1;
    if (reader->lengthReliable())
        segments =
            std::clamp<std::size_t>(count / kMinimumPointsPerSegment, 1,
                                    static_cast<std::size_t>(std::min(usableProcessors(), kMaxSegments)));
    std::vector<Segment> parts(segments);
    for (std::size_t k = 0; k < segments; ++k) {
        parts[k].first = count * k / segments;
        parts[k].last = count * (k + 1) / segments;
        parts[k].reached = parts[k].first;
    }
    std::vector<std::thread> others;
    for (std::size_t k = 1; k < segments; ++k)
        others.emplace_back([&, k] {
            Segment& seg = parts[k];
            try {
                AudioFileReader own(file);
                if (own.seek(static_cast<std::int64_t>(seg.first) * l.hop))
                    computeSegment(own, l, k + 1 == segments, out.points, seg);
            } catch (...) {
                // The run stays cut short at its first point, so the waveform is not kept.
            }
        });
    computeSegment(*reader, l, segments == 1, out.points, parts[0]);
    for (std::thread& t : others)
        t.join();

    // As in one pass, a read that stopped early leaves every later point at 0.
    bool complete = true;
    std::size_t valid = count;
    for (std::size_t k = 0; k < segments; ++k)
        if (parts[k].cutShort) {
            complete = false;
            if (k + 1 < segments)
                valid = parts[k].reached;
            break;
        }
    std::fill(out.points.begin() + static_cast<std::ptrdiff_t>(valid), out.points.end(), Point{});
    float maxLow = 0, maxMid = 0, maxHigh = 0, maxPeak = 0;
    for (std::size_t i = 0; i < valid; ++i) {
        const Point& p = out.points[i];
        maxLow = std::max(maxLow, p.low);
        maxMid = std::max(maxMid, p.mid);
        maxHigh = std::max(maxHigh, p.high);
        maxPeak = std::max(maxPeak, p.peak);
    }

    float bandScale = std::max({maxLow, maxMid, maxHigh});
    if (bandScale <= 1e-6f)
        bandScale = 1e-6f;
    float peakScale = maxPeak <= 1e-6f ? 1e-6f : maxPeak;
    for (Point& p : out.points) {
        p.low /= bandScale;
        p.mid /= bandScale;
        p.high /= bandScale;
        p.peak /= peakScale;
    }
    return {std::move(out), complete};
}

} // namespace KestruneCore
