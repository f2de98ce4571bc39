#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Analysis/MonoResampler.h"

#include "KestruneCore/Models/AnalyserError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace KestruneCore {

namespace {

// Source audio read per step of a whole-file decode, in tenths of a second (rounded to whole frames as
// the loudness meter rounds its 100 ms hops, so that no hop's sum is split between two chunks): long
// enough to keep call overhead negligible, short enough that the chunk and the mono mix stay in the
// processor's own cache while every analyser reads them in turn.
constexpr std::int64_t kChunkTenths = 4;

// Mean of the channels of an interleaved buffer (channels >= 2) into `out`, which has room for a
// value per frame: for each frame 0 + x0 / n + x1 / n + ... in channel order, float arithmetic. The sum
// starts from 0 so that a frame of negative zeros gives 0, as adding up into a zeroed buffer does.
std::span<const float> mixInto(std::span<const float> interleaved, int channels, float* out) {
    const auto n = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / n;
    const float scale = 1.0f / static_cast<float>(channels);
    const float* x = interleaved.data();
    if (n == 2) {
        for (std::size_t j = 0; j < frames; ++j)
            out[j] = (0.0f + scale * x[2 * j]) + scale * x[2 * j + 1];
    } else {
        for (std::size_t j = 0; j < frames; ++j)
            out[j] = 0.0f + scale * x[j * n];
        for (std::size_t c = 1; c < n; ++c)
            for (std::size_t j = 0; j < frames; ++j)
                out[j] += scale * x[j * n + c];
    }
    return {out, frames};
}

void checkStop(const AudioDecoder::DecodeOptions& options) {
    if (options.stop.stop_requested())
        throw AnalyserError::cancelled();
}

bool isCancellation(const AnalyserError& e) {
    return e.kind() == AnalyserError::Kind::cancelled;
}

// Where the windows of a file lie: for each window the positions read in turn (the nominal one,
// then further on after a silent or failed read). A file too short for its body to hold a window
// gives one window from its start, taken even when silent.
struct WindowPlan {
    std::int64_t windowFrames = 0;
    std::vector<std::vector<std::int64_t>> attempts;
    bool acceptSilence = false;
};

WindowPlan planWindows(const AudioDecoder::Settings& settings, std::int64_t length, double rate) {
    WindowPlan plan;
    if (length <= 0 || rate <= 0)
        return plan;
    const auto windowFrames = static_cast<std::int64_t>(rate * settings.windowSeconds);
    if (windowFrames <= 0)
        return plan;
    const auto head = static_cast<std::int64_t>(settings.skipHeadFraction * static_cast<double>(length));
    const auto tail = static_cast<std::int64_t>(settings.skipTailFraction * static_cast<double>(length));
    const std::int64_t usableStart = head;
    const std::int64_t usableEnd = std::max(length - tail - windowFrames, head);
    const std::int64_t span = usableEnd - usableStart;
    if (span <= 0) {
        plan.windowFrames = std::min(length, windowFrames);
        plan.attempts = {{0}};
        plan.acceptSilence = true;
        return plan;
    }
    plan.windowFrames = windowFrames;
    const int count = std::max(settings.windowCount, 1);
    const int tries = std::max(settings.retryAttempts, 0) + 1;
    for (int k = 1; k <= count; ++k) {
        const std::int64_t nominal =
            usableStart +
            static_cast<std::int64_t>(static_cast<double>(k) / (count + 1) * static_cast<double>(span));
        std::vector<std::int64_t>& positions = plan.attempts.emplace_back();
        for (int a = 0; a < tries; ++a) {
            std::int64_t position = nominal;
            if (a > 0) {
                position = nominal + a * windowFrames;
                if (position > usableEnd)
                    position = usableStart + (a * windowFrames) % span;
            }
            positions.push_back(position);
        }
    }
    return plan;
}

// Cuts a plan's windows out of mono audio that passes by in file order. A position is collected
// only while no earlier position of the same window has come out loud, so an ordinary file holds
// one candidate per window.
class WindowCutter {
public:
    WindowCutter(WindowPlan plan, float silence, double rate)
        : plan_(std::move(plan)), silence_(silence), rate_(rate) {
        for (const auto& positions : plan_.attempts) {
            auto& row = candidates_.emplace_back();
            for (const std::int64_t p : positions)
                row.push_back({p, {}});
        }
    }

    // `mono` holds the frames from `first` on.
    void feed(std::int64_t first, std::span<const float> mono) {
        const std::int64_t end = first + static_cast<std::int64_t>(mono.size());
        for (auto& row : candidates_)
            for (Candidate& c : row) {
                if (!c.complete) {
                    const std::int64_t from =
                        std::max(first, c.start + static_cast<std::int64_t>(c.samples.size()));
                    const std::int64_t to = std::min(end, c.start + plan_.windowFrames);
                    if (from >= to)
                        continue;
                    if (c.samples.empty())
                        c.samples.reserve(static_cast<std::size_t>(plan_.windowFrames));
                    c.samples.insert(c.samples.end(), mono.begin() + (from - first),
                                     mono.begin() + (to - first));
                    c.complete = static_cast<std::int64_t>(c.samples.size()) == plan_.windowFrames;
                    if (!c.complete)
                        continue;
                    c.taken = plan_.acceptSilence || AudioDecoder::computeRMS(c.samples) >= silence_;
                    if (!c.taken)
                        c.samples = {};
                }
                if (c.taken)
                    break; // the later positions of this window are not needed
            }
    }

    // At most one window per planned window: the first of its positions that was read and is loud.
    std::vector<PCMWindow> finish() {
        std::vector<PCMWindow> windows;
        for (auto& row : candidates_)
            for (Candidate& c : row) {
                if (c.samples.empty())
                    continue;
                PCMWindow w;
                w.rms = AudioDecoder::computeRMS(c.samples);
                if (!plan_.acceptSilence && w.rms < silence_)
                    continue;
                w.samples = std::move(c.samples);
                w.sampleRate = rate_;
                w.startFrame = c.start;
                windows.push_back(std::move(w));
                break;
            }
        return windows;
    }

private:
    struct Candidate {
        std::int64_t start;
        std::vector<float> samples;
        bool complete = false;
        bool taken = false; // complete and loud (or a short file's only window)
    };
    WindowPlan plan_;
    float silence_;
    double rate_;
    std::vector<std::vector<Candidate>> candidates_;
};

// Decodes `framesToRead` frames (all remaining when negative) from the reader's position.
AudioDecoder::DecodedFile decodeRun(FFmpegSourceReader& reader, const std::filesystem::path& url,
                                    double targetSampleRate, std::int64_t framesToRead,
                                    const AudioDecoder::DecodeOptions& options,
                                    const AudioDecoder::Settings& settings) {
    if (!(targetSampleRate > 0) || !std::isfinite(targetSampleRate) || targetSampleRate > 1e6)
        throw AnalyserError::fileUnreadable(url);
    AudioDecoder::DecodedFile out;
    out.sampleRate = targetSampleRate;
    out.channels = reader.channels();
    out.nativeSampleRate = reader.rate();
    out.sourceStartFrame = reader.position();

    std::unique_ptr<MonoResampler> resampler;
    try {
        resampler = std::make_unique<MonoResampler>(reader.rate(), targetSampleRate);
    } catch (const std::runtime_error&) {
        throw AnalyserError::fileUnreadable(url);
    }

    const std::int64_t expectedFrames =
        framesToRead >= 0 ? framesToRead : std::max<std::int64_t>(reader.length() - out.sourceStartFrame, 0);
    // Room for the expected output plus a margin, so that a length that is a little off never
    // doubles the buffer of a long file.
    const auto expectedOut = static_cast<std::size_t>(
        static_cast<double>(expectedFrames) * targetSampleRate / reader.rate() * 1.01 + 1024);
    if (options.keepMono)
        out.samples.reserve(expectedOut);
    if (options.keepNativeChannels)
        out.nativeSamples.reserve(static_cast<std::size_t>(expectedFrames) *
                                  static_cast<std::size_t>(reader.channels()));

    const std::int64_t chunkFrames =
        kChunkTenths * std::max<std::int64_t>(1, std::llround(static_cast<double>(reader.rate()) / 10.0));
    const auto channels = static_cast<std::size_t>(reader.channels());
    // Both buffers are sized once and overwritten chunk after chunk.
    std::vector<float> native(static_cast<std::size_t>(chunkFrames) * channels);
    std::vector<float> mono(channels > 1 ? static_cast<std::size_t>(chunkFrames) : 0);
    std::vector<float> streamed; // the resampled mono output when it is not kept
    std::vector<float>& monoOut = options.keepMono ? out.samples : streamed;
    // Hands what the resampler just added to the sink, and lets go of it when it is not kept.
    auto pushMono = [&](std::span<const float> in) {
        if (!options.keepMono && !resampler->resamples()) {
            // Nothing to convert and nothing to keep: the sink reads the mix itself.
            if (options.monoSink && !in.empty())
                options.monoSink(in);
            return;
        }
        const std::size_t base = monoOut.size();
        resampler->push(in, monoOut);
        if (options.monoSink && monoOut.size() > base)
            options.monoSink(std::span<const float>(monoOut).subspan(base));
        if (!options.keepMono)
            streamed.clear();
    };
    std::optional<WindowCutter> cutter;
    if (options.cutWindows && framesToRead < 0 && reader.positionable())
        cutter.emplace(planWindows(settings, reader.length(), reader.rate()), settings.silenceRMSThreshold,
                       reader.rate());
    std::int64_t remaining = framesToRead >= 0 ? framesToRead : std::numeric_limits<std::int64_t>::max();
    while (remaining > 0) {
        checkStop(options);
        const std::int64_t want = std::min(remaining, chunkFrames);
        const std::int64_t got = reader.readInto(want, native.data());
        if (got <= 0)
            break;
        const std::span<const float> chunk(native.data(), static_cast<std::size_t>(got) * channels);
        if (options.nativeSink)
            options.nativeSink(chunk, reader.channels(), reader.rate());
        if (options.keepNativeChannels)
            out.nativeSamples.insert(out.nativeSamples.end(), chunk.begin(), chunk.end());
        // A mono source is its own mix.
        const std::span<const float> mixed =
            channels > 1 ? mixInto(chunk, reader.channels(), mono.data()) : chunk;
        if (cutter)
            cutter->feed(out.sourceStartFrame + out.sourceFrameCount, mixed);
        pushMono(mixed);
        out.sourceFrameCount += got;
        remaining -= got;
        if (got < want)
            break;
    }
    pushMono({});
    if (cutter)
        out.windows = cutter->finish();

    const std::int64_t tolerance = reader.truncationTolerance();
    bool shortOfLength = false;
    if (framesToRead >= 0)
        shortOfLength = reader.lengthReliable() && remaining > tolerance &&
                        out.sourceStartFrame + out.sourceFrameCount + tolerance < reader.length();
    else
        shortOfLength = reader.lengthReliable() && out.sourceFrameCount + tolerance < expectedFrames;
    // Containers whose length FFmpeg derives from what is there: ask their own bookkeeping.
    const bool cutContainer = framesToRead < 0 && reader.containerSaysCutShort();
    out.truncated = reader.failed() || shortOfLength || cutContainer;
    return out;
}

// Whole-file decode without seeking: the fallback for files the positioned reader refuses.
AudioDecoder::DecodedFile decodeSequential(const std::filesystem::path& url, double targetSampleRate,
                                           const AudioDecoder::DecodeOptions& options,
                                           const AudioDecoder::Settings& settings) {
    FFmpegSourceReader reader(url, false);
    return decodeRun(reader, url, targetSampleRate, -1, options, settings);
}

} // namespace

std::vector<PCMWindow> AudioDecoder::decodeWindows(const std::filesystem::path& url) const {
    std::optional<FFmpegSourceReader> reader;
    try {
        reader.emplace(url, true);
    } catch (const AnalyserError&) {
        reader.reset();
    }
    if (!reader) {
        auto decoded = decodeSequential(url, 44100.0, {}, settings_);
        return windowsFromSamples(decoded.samples, decoded.sampleRate);
    }

    const WindowPlan plan = planWindows(settings_, reader->length(), reader->rate());
    std::vector<PCMWindow> windows;
    for (const auto& positions : plan.attempts)
        for (const std::int64_t position : positions) {
            std::vector<float> native;
            if (!reader->seek(position) || reader->read(plan.windowFrames, native) <= 0)
                continue;
            PCMWindow w;
            w.samples = mixToMono(native, reader->channels());
            w.sampleRate = reader->rate();
            w.startFrame = position;
            w.rms = computeRMS(w.samples);
            if (plan.acceptSilence || w.rms >= settings_.silenceRMSThreshold) {
                windows.push_back(std::move(w));
                break;
            }
        }
    return windows;
}

std::vector<PCMWindow> AudioDecoder::windowsFromSamples(std::span<const float> samples,
                                                        double sampleRate) const {
    const auto total = static_cast<std::int64_t>(samples.size());
    if (total == 0 || sampleRate <= 0)
        return {};
    auto makeWindow = [&](std::int64_t start, std::int64_t end) {
        PCMWindow w;
        w.samples.assign(samples.begin() + start, samples.begin() + end);
        w.sampleRate = sampleRate;
        w.startFrame = start;
        w.rms = computeRMS(w.samples);
        return w;
    };
    const auto windowFrames = static_cast<std::int64_t>(sampleRate * settings_.windowSeconds);
    if (windowFrames <= 0 || total < windowFrames)
        return {makeWindow(0, total)};
    const auto head = static_cast<std::int64_t>(settings_.skipHeadFraction * static_cast<double>(total));
    const auto tail = static_cast<std::int64_t>(settings_.skipTailFraction * static_cast<double>(total));
    const std::int64_t usableEnd = std::max(total - tail - windowFrames, head);
    const std::int64_t span = std::max<std::int64_t>(usableEnd - head, 0);
    const int count = std::max(settings_.windowCount, 1);
    std::vector<PCMWindow> windows;
    for (int k = 1; k <= count; ++k) {
        const std::int64_t start = head + static_cast<std::int64_t>(static_cast<double>(k) / (count + 1) *
                                                                    static_cast<double>(span));
        const std::int64_t end = std::min(start + windowFrames, total);
        if (start >= end)
            continue;
        auto w = makeWindow(start, end);
        if (w.rms >= settings_.silenceRMSThreshold)
            windows.push_back(std::move(w));
    }
    return windows;
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(const std::filesystem::path& url, double targetSampleRate,
                                                   const DecodeOptions& options) const {
    std::optional<FFmpegSourceReader> reader;
    try {
        reader.emplace(url, false);
    } catch (const AnalyserError&) {
        // The sequential reader below is what failed to open here: its own error is the one to give.
        checkStop(options);
        return decodeSequential(url, targetSampleRate, options, settings_);
    }
    return decodeMono(std::move(*reader), url, targetSampleRate, options);
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(FFmpegSourceReader&& opened,
                                                   const std::filesystem::path& url, double targetSampleRate,
                                                   const DecodeOptions& options) const {
    try {
        FFmpegSourceReader reader = std::move(opened);
        return decodeRun(reader, url, targetSampleRate, -1, options, settings_);
    } catch (const AnalyserError& e) {
        if (isCancellation(e))
            throw;
    }
    // The sequential reader is also what opened the file above; a second attempt only helps
    // with transient failures, and keeps the error the caller sees the decoder's own.
    checkStop(options);
    return decodeSequential(url, targetSampleRate, options, settings_);
}

AudioDecoder::DecodedFile AudioDecoder::decodeMonoSegment(const std::filesystem::path& url,
                                                          double targetSampleRate, double seconds,
                                                          const DecodeOptions& options) const {
    try {
        FFmpegSourceReader reader(url, true);
        const double rate = reader.rate();
        const double duration = static_cast<double>(reader.length()) / rate;
        const double segment = std::min(duration, std::max(seconds, 0.0));
        const double start = std::max(0.0, (duration - segment) * 0.5);
        const auto startFrame = static_cast<std::int64_t>(rate * start);
        const auto frames = static_cast<std::int64_t>(rate * segment);
        if (!reader.seek(startFrame))
            throw AnalyserError::fileUnreadable(url);
        return decodeRun(reader, url, targetSampleRate, frames, options, settings_);
    } catch (const AnalyserError& e) {
        if (isCancellation(e))
            throw;
    }
    checkStop(options);
    return decodeSequential(url, targetSampleRate, options, settings_);
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(const std::filesystem::path& url,
                                                   double targetSampleRate) const {
    return decodeMono(url, targetSampleRate, DecodeOptions{});
}

AudioDecoder::DecodedFile AudioDecoder::decodeMonoSegment(const std::filesystem::path& url,
                                                          double targetSampleRate, double seconds) const {
    return decodeMonoSegment(url, targetSampleRate, seconds, DecodeOptions{});
}

std::vector<float> AudioDecoder::mixToMono(std::span<const float> interleaved, int channels) {
    if (channels <= 0)
        return {};
    const std::size_t n = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / n;
    if (channels == 1)
        return std::vector<float>(interleaved.begin(),
                                  interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
    std::vector<float> out(frames);
    mixInto(interleaved, channels, out.data());
    return out;
}

float AudioDecoder::computeRMS(std::span<const float> samples) {
    if (samples.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float x : samples)
        sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

} // namespace KestruneCore
