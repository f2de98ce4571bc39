#include "KestruneCore/Services/Analysis/WaveformData.h"

#include "EssentiaBridge/Fft.h"
#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneSupport/Processors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Vectors of the width every x86-64 processor has.
using Float4 = float __attribute__((vector_size(16)));
using Bits4 = std::int32_t __attribute__((vector_size(16)));
using Double2 = double __attribute__((vector_size(16)));

Float4 magnitude(Float4 v) {
    return reinterpret_cast<Float4>(reinterpret_cast<Bits4>(v) & 0x7FFFFFFF);
}

// Largest |x[j]| for j below n, eight running maxima at a time: a maximum does not depend on the order
// it is taken in. A NaN counts as nothing.
float largestMagnitude(const float* x, std::size_t n) {
    Float4 most0 = {}, most1 = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        Float4 v0, v1;
        std::memcpy(&v0, x + j, sizeof v0);
        std::memcpy(&v1, x + j + 4, sizeof v1);
        v0 = magnitude(v0);
        v1 = magnitude(v1);
        most0 = most0 < v0 ? v0 : most0;
        most1 = most1 < v1 ? v1 : most1;
    }
    float m = 0;
    for (int l = 0; l < 4; ++l)
        m = std::max({m, most0[l], most1[l]});
    for (; j < n; ++j)
        m = std::fabs(x[j]) > m ? std::fabs(x[j]) : m;
    return m;
}

// The mono mix of `frames` interleaved frames: the mean of the channels, each frame's sum taken in
// channel order.
void mixDown(const float* x, int channels, std::size_t frames, float* mono) {
    const auto c = static_cast<std::size_t>(channels);
    if (channels == 2) {
        for (std::size_t j = 0; j < frames; ++j)
            mono[j] = (x[2 * j] + x[2 * j + 1]) / 2.0f;
        return;
    }
    for (std::size_t j = 0; j < frames; ++j) {
        float sum = 0;
        for (std::size_t ch = 0; ch < c; ++ch)
            sum += x[j * c + ch];
        mono[j] = sum / static_cast<float>(channels);
    }
}

// The windowed FFT input from a hop's first n samples (zeros past the hop's end), and the largest
// |sample| of the whole hop.
float windowAndPeak(const float* mono, std::size_t hop, std::size_t n, const float* window, float* input) {
    const std::size_t head = std::min(hop, n);
    for (std::size_t j = 0; j < head; ++j)
        input[j] = mono[j] * window[j];
    std::fill(input + head, input + n, 0.0f);
    return largestMagnitude(mono, hop);
}

// sqrt of the sum of |X[k]|^2 over bins [from, to], in double: eight partial sums side by side, as one
// running sum would make every addition wait for the one before.
float bandEnergy(const fftwf_complex* spectrum, int from, int to) {
    if (to < from)
        return 0.0f;
    const float* v = spectrum[from];
    const auto n = static_cast<std::size_t>(2 * (to - from + 1));
    Double2 a = {}, b = {}, c = {}, d = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Double2 w = {v[i], v[i + 1]}, x = {v[i + 2], v[i + 3]};
        const Double2 y = {v[i + 4], v[i + 5]}, z = {v[i + 6], v[i + 7]};
        a += w * w;
        b += x * x;
        c += y * y;
        d += z * z;
    }
    const Double2 all = (a + b) + (c + d);
    double sum = all[0] + all[1];
    for (; i < n; ++i)
        sum += static_cast<double>(v[i]) * v[i];
    return static_cast<float>(std::sqrt(sum));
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
    // Whole hops per chunk; the layout's read size is an upper bound.
    const std::int64_t chunkFrames =
        std::min(l.readFrames, std::max<std::int64_t>(1, kCachedChunkFrames / l.hop) * l.hop);
    std::vector<float> chunk(static_cast<std::size_t>(chunkFrames) * c);
    std::vector<float> mixed(channels > 1 ? static_cast<std::size_t>(chunkFrames) : 0);
    std::size_t next = seg.first;
    while (next < seg.last) {
        const std::int64_t want =
            toTheEnd
                ? chunkFrames
                : std::min<std::int64_t>(chunkFrames, static_cast<std::int64_t>(seg.last - next) * l.hop);
        const std::int64_t got = reader.readInto(want, chunk.data());
        if (got <= 0)
            break;
        // A mono file is its own mix.
        const float* mono = chunk.data();
        if (channels > 1) {
            mixDown(chunk.data(), channels, static_cast<std::size_t>(got), mixed.data());
            mono = mixed.data();
        }
        for (std::size_t o = 0; o + hop <= static_cast<std::size_t>(got) && next < seg.last; o += hop) {
            const float peak = windowAndPeak(mono + o, hop, n, window.data(), input.data());
            fft.forward(input.data(), spectrum.data());
            WaveformData::Point& p = points[next++];
            p.low = bandEnergy(spectrum.data(), 1, l.lowEnd);
            p.mid = bandEnergy(spectrum.data(), l.lowEnd + 1, l.midEnd);
            p.high = bandEnergy(spectrum.data(), l.midEnd + 1, l.fftSize / 2 - 1);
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
        segments = std::clamp<std::size_t>(
            count / kMinimumPointsPerSegment, 1,
            static_cast<std::size_t>(std::min(KestruneSupport::usableProcessors(), kMaxSegments)));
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
