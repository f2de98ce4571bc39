#include "KestruneCore/Services/Analysis/WaveformData.h"

#include "EssentiaBridge/Fft.h"
#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace KestruneCore {

namespace {

constexpr std::int64_t kMinimumHop = 64;
constexpr std::int64_t kCachedChunkFrames = 32768;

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

// Decodes the file on a second thread up to a few chunks ahead of the FFTs, so that the two
// overlap and the whole takes little more than the decode even when either thread waits a while
// for a processor. The results do not change.
class ReadAhead {
public:
    ReadAhead(AudioFileReader& reader, std::int64_t frames)
        : reader_(reader), frames_(frames), channels_(reader.channels()) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next chunk, swapped into `chunk` (whose old storage goes back to the decoding thread);
    // fewer frames than asked for at the end, then 0.
    std::int64_t next(std::vector<float>& chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        if (ready_.empty())
            return 0;
        const std::int64_t got = ready_.front().frames;
        if (chunk.capacity() > 0)
            spare_.push_back(std::move(chunk));
        chunk = std::move(ready_.front().samples);
        ready_.pop_front();
        changed_.notify_all();
        return got;
    }

private:
    struct Chunk {
        std::vector<float> samples;
        std::int64_t frames = 0;
    };

    void run() {
        for (;;) {
            std::vector<float> local;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ready_.size() < kChunksAhead || stop_; });
                if (stop_)
                    return;
                if (!spare_.empty()) {
                    local.swap(spare_.back());
                    spare_.pop_back();
                }
            }
            local.resize(static_cast<std::size_t>(frames_ * channels_));
            const std::int64_t got = reader_.readInto(frames_, local.data());
            std::lock_guard lock(mutex_);
            ready_.push_back({std::move(local), got});
            finished_ = got < frames_;
            changed_.notify_all();
            if (finished_)
                return;
        }
    }

    static constexpr std::size_t kChunksAhead = 8;
    AudioFileReader& reader_;
    const std::int64_t frames_;
    const std::int64_t channels_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> ready_;
    std::vector<std::vector<float>> spare_;
    bool finished_ = false;
    bool stop_ = false;
    std::thread thread_;
};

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
    const int channels = reader->channels();
    if (frames <= 0 || rate <= 0)
        return {};
    const Layout l = layout(frames, rate, targetPointCount);
    // At or below about 500 Hz the middle band would end past the last bin: no split exists.
    if (l.midEnd > l.fftSize / 2 - 1 || l.readFrames > std::numeric_limits<std::uint32_t>::max())
        return {};

    const auto& fft = EssentiaBridge::RealFft::ofSize(l.fftSize);
    const auto n = static_cast<std::size_t>(l.fftSize);
    std::vector<float> window(n);
    EssentiaBridge::hannWindow(window);
    EssentiaBridge::FftwBuffer<float> input(n);
    EssentiaBridge::FftwBuffer<fftwf_complex> spectrum(n / 2 + 1);
    const auto hop = static_cast<std::size_t>(l.hop);
    std::vector<float> chunk;

    WaveformData out;
    out.durationSeconds = static_cast<double>(frames) / rate;
    out.points.assign(static_cast<std::size_t>(l.pointCount), Point{});
    float maxLow = 0, maxMid = 0, maxHigh = 0, maxPeak = 0;
    bool complete = true;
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

    std::size_t next = 0;
    std::optional<ReadAhead> readAhead;
    // Chunks of a few hundred kilobytes stay in the cache between the thread that decodes them
    // and the one that reads them; the layout's read size is an upper bound.
    const std::int64_t chunkFrames =
        std::min(l.readFrames, std::max<std::int64_t>(1, kCachedChunkFrames / l.hop) * l.hop);
    if (!out.points.empty())
        readAhead.emplace(*reader, chunkFrames);
    while (next < out.points.size()) {
        const std::int64_t got = readAhead->next(chunk);
        if (got <= 0)
            break;
        for (std::size_t o = 0; o + hop <= static_cast<std::size_t>(got) && next < out.points.size();
             o += hop) {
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
            Point& p = out.points[next++];
            p.low = bandEnergy(1, l.lowEnd);
            p.mid = bandEnergy(l.lowEnd + 1, l.midEnd);
            p.high = bandEnergy(l.midEnd + 1, l.fftSize / 2 - 1);
            p.peak = peak;
            maxLow = std::max(maxLow, p.low);
            maxMid = std::max(maxMid, p.mid);
            maxHigh = std::max(maxHigh, p.high);
            maxPeak = std::max(maxPeak, peak);
        }
        if (got < chunkFrames)
            break;
    }
    readAhead.reset();
    if (reader->endedShort())
        complete = false;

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
