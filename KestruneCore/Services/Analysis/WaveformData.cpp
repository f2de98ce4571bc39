#include "KestruneCore/Services/Analysis/WaveformData.h"

#include "EssentiaBridge/Fft.h"
#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace KestruneCore {

namespace {

constexpr std::int64_t kMinimumHop = 64;

int fftSizeFor(std::int64_t framesPerPoint) {
    for (int n : {256, 512, 1024, 2048})
        if (framesPerPoint <= n)
            return n;
    return 4096;
}

// The largest |x|. Eight running maxima let the compiler use vector registers; a maximum does
// not depend on the order it is taken in, so the result is the plain loop's.
float largestMagnitude(const float* x, std::size_t n) {
    float lanes[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        for (std::size_t k = 0; k < 8; ++k) {
            const float a = std::fabs(x[j + k]);
            lanes[k] = a > lanes[k] ? a : lanes[k];
        }
    float peak = 0;
    for (float lane : lanes)
        peak = std::max(peak, lane);
    for (; j < n; ++j)
        peak = std::max(peak, std::fabs(x[j]));
    return peak;
}

// Reads the file one chunk ahead on a second thread, so that decoding and the FFTs overlap and
// the whole takes little more than the decode. The results do not change.
class ReadAhead {
public:
    ReadAhead(AudioFileReader& reader, std::int64_t frames) : reader_(reader), frames_(frames) {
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

    // The next chunk, swapped into `chunk`; fewer frames than asked for at the end. Not called
    // again after a short chunk.
    std::int64_t next(std::vector<float>& chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_; });
        chunk.swap(buffer_);
        ready_ = false;
        changed_.notify_all();
        return got_;
    }

private:
    void run() {
        std::vector<float> local;
        for (;;) {
            local.clear();
            const std::int64_t got = reader_.read(frames_, local);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !ready_ || stop_; });
            if (stop_)
                return;
            buffer_.swap(local);
            got_ = got;
            ready_ = true;
            changed_.notify_all();
            if (got < frames_)
                return;
        }
    }

    AudioFileReader& reader_;
    const std::int64_t frames_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> buffer_;
    std::int64_t got_ = 0;
    bool ready_ = false;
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
    std::vector<float> mono(hop);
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
    if (!out.points.empty())
        readAhead.emplace(*reader, l.readFrames);
    while (next < out.points.size()) {
        const std::int64_t got = readAhead->next(chunk);
        if (got <= 0)
            break;
        for (std::size_t o = 0; o + hop <= static_cast<std::size_t>(got) && next < out.points.size();
             o += hop) {
            const float* base = chunk.data() + o * c;
            // The common layouts get loops the compiler vectorises; the mean is the same sum over
            // the same count in every branch.
            if (channels == 1) {
                std::copy_n(base, hop, mono.begin());
            } else if (channels == 2) {
                for (std::size_t j = 0; j < hop; ++j)
                    mono[j] = (base[2 * j] + base[2 * j + 1]) / 2.0f;
            } else {
                for (std::size_t j = 0; j < hop; ++j) {
                    float sum = 0;
                    for (std::size_t ch = 0; ch < c; ++ch)
                        sum += base[j * c + ch];
                    mono[j] = sum / static_cast<float>(channels);
                }
            }
            const float peak = largestMagnitude(mono.data(), hop);
            for (std::size_t j = 0; j < n; ++j)
                input[j] = j < hop ? mono[j] * window[j] : 0.0f;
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
        if (got < l.readFrames)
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
