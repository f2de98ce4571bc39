#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"

#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <memory>
#include <vector>

#include <chromaprint.h>

namespace KestruneCore {

std::int16_t ChromaprintFingerprinter::toPCM16(float x) {
    if (x >= 1.0f)
        return 32767;
    return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
}

namespace {

// Chromaprint analyses audio at 11025 Hz and resamples anything else itself, which costs several
// times the fingerprint proper. Rates that are whole multiples of 11025 are brought down here with a
// windowed-sinc low-pass well below the new Nyquist frequency instead; the fingerprint is the same.
constexpr int kChromaprintRate = 11025;
constexpr int kDecimatorTaps = 48;

// The low-pass of the decimation by `factor`, normalised to unity gain.
std::vector<float> decimationFilter(int factor) {
    std::vector<float> h(kDecimatorTaps);
    const double cutoff = 0.42 / factor; // cycles per input sample: ~4.6 kHz at 44.1 kHz
    double sum = 0;
    for (int k = 0; k < kDecimatorTaps; ++k) {
        const double t = k - (kDecimatorTaps - 1) / 2.0;
        const double sinc =
            t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * k / (kDecimatorTaps - 1)) +
                              0.08 * std::cos(4 * std::numbers::pi * k / (kDecimatorTaps - 1));
        h[static_cast<std::size_t>(k)] = static_cast<float>(sinc * window);
        sum += sinc * window;
    }
    for (auto& c : h)
        c = static_cast<float>(c / sum);
    return h;
}

constexpr std::size_t kBlock = 2048; // decimated samples per block

using Float8 = float __attribute__((vector_size(32)));

// out[j] = sum over phases p, then taps m, of h[m * F + p] * phases[p * span + m + j], added in
// exactly that order from 0, 32 outputs at a time in registers (the few after the last 32 one by one).
// Four vectors of eight run side by side: each output's sum is a chain of dependent additions, and one
// chain alone would leave the arithmetic units waiting.
__attribute__((target_clones("default", "avx2"))) void decimate(const float* phases, std::size_t span,
                                                                const float* h, std::size_t F,
                                                                std::size_t taps, float* out, std::size_t n) {
    std::size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        Float8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
        for (std::size_t p = 0; p < F; ++p)
            for (std::size_t m = 0; m < taps; ++m) {
                const float c = h[m * F + p];
                const float* at = phases + p * span + m + j;
                Float8 in0, in1, in2, in3;
                std::memcpy(&in0, at, sizeof in0);
                std::memcpy(&in1, at + 8, sizeof in1);
                std::memcpy(&in2, at + 16, sizeof in2);
                std::memcpy(&in3, at + 24, sizeof in3);
                acc0 += c * in0;
                acc1 += c * in1;
                acc2 += c * in2;
                acc3 += c * in3;
            }
        std::memcpy(out + j, &acc0, sizeof acc0);
        std::memcpy(out + j + 8, &acc1, sizeof acc1);
        std::memcpy(out + j + 16, &acc2, sizeof acc2);
        std::memcpy(out + j + 24, &acc3, sizeof acc3);
    }
    for (; j < n; ++j) {
        float acc = 0.0f;
        for (std::size_t p = 0; p < F; ++p)
            for (std::size_t m = 0; m < taps; ++m)
                acc += h[m * F + p] * phases[p * span + m + j];
        out[j] = acc;
    }
}
constexpr std::size_t kDirectChunk = 1 << 16;

} // namespace

struct ChromaprintFingerprinter::Stream::State {
    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> ctx{nullptr, chromaprint_free};
    double sampleRate = 0;
    int factor = 1; // > 1: decimated here before Chromaprint sees it
    bool failed = false;
    std::int64_t received = 0;
    std::vector<float> h;
    // Input from sample `bufferStart` on that no block has finished with yet.
    std::vector<float> buffer;
    std::int64_t bufferStart = 0;
    std::size_t nextBlock = 0; // first output index of the next block
    std::vector<float> out = std::vector<float>(kBlock), phase;
    std::vector<std::int16_t> pcm;

    void feed(std::span<const float> block) {
        if (failed)
            return;
        pcm.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i)
            pcm[i] = toPCM16(block[i]);
        failed = chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(pcm.size())) != 1;
    }

    // One block of `n` outputs from `nextBlock` on. Polyphase: the block's input is gathered into
    // `factor` short phase buffers, so the inner loops run over contiguous, cache-resident samples and
    // vectorise. Input before the start and at or after `length` counts as silence.
    void block(std::size_t n, std::int64_t length) {
        const auto F = static_cast<std::size_t>(factor);
        const std::size_t taps = kDecimatorTaps / F;
        const std::size_t span = n + taps;
        const long offset = 1 - kDecimatorTaps / 2; // input index of tap 0 for output 0
        const long first = static_cast<long>(nextBlock * F) + offset;
        phase.resize(F * (kBlock + taps));
        const auto last = first + static_cast<long>(span * F); // one past the last input read
        if (first >= bufferStart && last <= std::min<std::int64_t>(length, bufferEnd())) {
            // The whole stretch is in the buffer: no sample needs checking on its own.
            const float* x = buffer.data() + (first - bufferStart);
            if (F == 4)
                deinterleave<4>(x, span);
            else
                deinterleave(x, span, F);
        } else {
            for (std::size_t i = 0; i < span; ++i)
                for (std::size_t p = 0; p < F; ++p) {
                    const long at = first + static_cast<long>(i * F + p);
                    phase[p * span + i] =
                        at >= 0 && at < length ? buffer[static_cast<std::size_t>(at - bufferStart)] : 0.0f;
                }
        }
        decimate(phase.data(), span, h.data(), F, taps, out.data(), n);
        feed(std::span<const float>(out.data(), n));
        nextBlock += n;
    }
    // Drops the input that no further block reaches back to. Once per chunk rather than per block:
    // moving the rest of a chunk down after every block cost more than the filter.
    void compact() {
        const std::int64_t keepFrom = std::max<std::int64_t>(
            static_cast<std::int64_t>(nextBlock) * factor + (1 - kDecimatorTaps / 2), bufferStart);
        buffer.erase(buffer.begin(), buffer.begin() + (keepFrom - bufferStart));
        bufferStart = keepFrom;
    }
    std::int64_t bufferEnd() const { return bufferStart + static_cast<std::int64_t>(buffer.size()); }
    template <std::size_t F> void deinterleave(const float* x, std::size_t span) {
        for (std::size_t i = 0; i < span; ++i)
            for (std::size_t p = 0; p < F; ++p)
                phase[p * span + i] = x[i * F + p];
    }
    void deinterleave(const float* x, std::size_t span, std::size_t F) {
        for (std::size_t i = 0; i < span; ++i)
            for (std::size_t p = 0; p < F; ++p)
                phase[p * span + i] = x[i * F + p];
    }
    // True once a whole block's input is in.
    bool blockReady() const {
        const auto F = static_cast<std::int64_t>(factor);
        const std::int64_t last = static_cast<std::int64_t>((nextBlock + kBlock + kDecimatorTaps / F) * F) +
                                  (1 - kDecimatorTaps / 2);
        return received >= last;
    }
};

ChromaprintFingerprinter::Stream::Stream(double sampleRate, std::int64_t analyzerVersion)
    : state_(std::make_unique<State>()) {
    fp_.analyzerVersion = analyzerVersion;
    fp_.sampleRateHz = static_cast<std::int64_t>(sampleRate);
    State& st = *state_;
    st.sampleRate = sampleRate;
    if (sampleRate <= 0 || sampleRate > std::numeric_limits<int>::max()) {
        st.failed = true;
        return;
    }
    st.ctx.reset(chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT));
    if (!st.ctx) {
        st.failed = true;
        return;
    }
    const int rate = static_cast<int>(sampleRate);
    const int factor = rate / kChromaprintRate;
    if (sampleRate == std::floor(sampleRate) && factor > 1 && rate % kChromaprintRate == 0 &&
        kDecimatorTaps % factor == 0) {
        st.factor = factor;
        st.h = decimationFilter(factor);
    }
    // Started at the first samples: a track shorter than the decimation factor is fed as it is.
}

ChromaprintFingerprinter::Stream::~Stream() = default;
ChromaprintFingerprinter::Stream::Stream(Stream&&) noexcept = default;

void ChromaprintFingerprinter::Stream::process(std::span<const float> chunk) {
    State& st = *state_;
    if (st.failed || chunk.empty())
        return;
    st.received += static_cast<std::int64_t>(chunk.size());
    if (st.factor == 1) {
        if (st.received == static_cast<std::int64_t>(chunk.size()) &&
            chromaprint_start(st.ctx.get(), static_cast<int>(st.sampleRate), 1) != 1) {
            st.failed = true;
            return;
        }
        // Fed in pieces rather than as one converted copy: the fingerprint is the same, no 16-bit
        // copy of an hour of audio is made, and no length limit applies.
        for (std::size_t start = 0; start < chunk.size(); start += kDirectChunk)
            st.feed(chunk.subspan(start, std::min(kDirectChunk, chunk.size() - start)));
        return;
    }
    st.buffer.insert(st.buffer.end(), chunk.begin(), chunk.end());
    if (st.nextBlock == 0 && st.received < st.factor)
        return; // too short yet to know whether it is decimated
    if (!started_) {
        started_ = true;
        if (chromaprint_start(st.ctx.get(), kChromaprintRate, 1) != 1) {
            st.failed = true;
            return;
        }
    }
    while (!st.failed && st.blockReady())
        st.block(kBlock, std::numeric_limits<std::int64_t>::max());
    st.compact();
}

Fingerprint ChromaprintFingerprinter::Stream::finish() {
    State& st = *state_;
    fp_.durationSeconds = st.sampleRate > 0 ? static_cast<double>(st.received) / st.sampleRate : 0.0;
    if (st.failed || st.received == 0)
        return fp_;
    if (st.factor > 1) {
        if (!started_) {
            // Fewer samples than the factor: fed as they are, at their own rate.
            if (chromaprint_start(st.ctx.get(), static_cast<int>(st.sampleRate), 1) != 1)
                return fp_;
            st.feed(st.buffer);
        } else {
            const auto outputs = static_cast<std::size_t>(st.received / st.factor);
            while (!st.failed && st.nextBlock < outputs)
                st.block(std::min(kBlock, outputs - st.nextBlock), st.received);
        }
    }
    st.buffer = {};
    if (st.failed || chromaprint_finish(st.ctx.get()) != 1)
        return fp_;
    std::uint32_t* raw = nullptr;
    int size = 0;
    const int ok = chromaprint_get_raw_fingerprint(st.ctx.get(), &raw, &size);
    if (ok == 1 && raw && size >= 1)
        fp_.hashes.assign(raw, raw + size);
    if (raw)
        chromaprint_dealloc(raw);
    return fp_;
}

std::size_t ChromaprintFingerprinter::Stream::retainedSamples() const {
    return state_->buffer.size();
}

Fingerprint ChromaprintFingerprinter::fingerprint(std::span<const float> samples, double sampleRate,
                                                  std::int64_t analyzerVersion) const {
    Stream stream(sampleRate, analyzerVersion);
    stream.process(samples);
    return stream.finish();
}

Fingerprint ChromaprintFingerprinter::libraryPrint(std::span<const float> samples) const {
    return fingerprint(samples, kLibrarySampleRate, AnalyzerVersions::fingerprint);
}

std::optional<Fingerprint> ChromaprintFingerprinter::printFile(const AudioDecoder& decoder,
                                                               const std::filesystem::path& url,
                                                               std::stop_token stop) const {
    Stream print = libraryStream();
    AudioDecoder::DecodeOptions options;
    options.stop = std::move(stop);
    options.monoSink = [&print](std::span<const float> mono) { print.process(mono); };
    options.keepMono = false;
    const AudioDecoder::DecodedFile decoded = decoder.decodeMono(url, kLibrarySampleRate, options);
    if (decoded.truncated)
        return std::nullopt;
    return print.finish();
}

} // namespace KestruneCore
