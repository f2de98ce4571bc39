#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"

#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include <algorithm>
#include <cmath>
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
constexpr int kTaps = 48;

// Hands the decimated signal to `sink` block by block (so an hour of audio needs no second copy);
// stops early when the sink returns false.
template <class Sink> bool decimate(std::span<const float> samples, int factor, Sink&& sink) {
    std::vector<float> h(kTaps);
    const double cutoff = 0.42 / factor; // cycles per input sample: ~4.6 kHz at 44.1 kHz
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
        const double t = k - (kTaps - 1) / 2.0;
        const double sinc =
            t == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * t) / (std::numbers::pi * t);
        const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * k / (kTaps - 1)) +
                              0.08 * std::cos(4 * std::numbers::pi * k / (kTaps - 1));
        h[static_cast<std::size_t>(k)] = static_cast<float>(sinc * window);
        sum += sinc * window;
    }
    for (auto& c : h)
        c = static_cast<float>(c / sum);

    // Polyphase over blocks of outputs: each block's input is gathered into `factor` short phase
    // buffers, so the inner loops run over contiguous, cache-resident samples and vectorise. The
    // signal counts as silent before its start and after its end.
    const auto F = static_cast<std::size_t>(factor);
    const std::size_t taps = kTaps / F;
    const std::size_t outputs = samples.size() / F;
    const long offset = 1 - kTaps / 2; // input index of tap 0 for output 0
    constexpr std::size_t kBlock = 2048;
    std::vector<float> out(kBlock);
    std::vector<float> phase(F * (kBlock + taps));
    for (std::size_t start = 0; start < outputs; start += kBlock) {
        const std::size_t n = std::min(kBlock, outputs - start);
        const std::size_t length = n + taps;
        const long first = static_cast<long>(start * F) + offset;
        if (first >= 0 && first + static_cast<long>(length * F) <= static_cast<long>(samples.size())) {
            // Inside the signal (every block but the first and last): no bounds test per sample.
            const float* src = samples.data() + first;
            for (std::size_t p = 0; p < F; ++p) {
                float* dst = phase.data() + p * length;
                for (std::size_t i = 0; i < length; ++i)
                    dst[i] = src[i * F + p];
            }
        } else {
            for (std::size_t i = 0; i < length; ++i)
                for (std::size_t p = 0; p < F; ++p) {
                    const long at = static_cast<long>((start + i) * F + p) + offset;
                    phase[p * length + i] = at >= 0 && at < static_cast<long>(samples.size())
                                                ? samples[static_cast<std::size_t>(at)]
                                                : 0.0f;
                }
        }
        float* o = out.data();
        std::fill(o, o + n, 0.0f);
        for (std::size_t p = 0; p < F; ++p)
            for (std::size_t m = 0; m < taps; ++m) {
                const float c = h[m * F + p];
                const float* in = phase.data() + p * length + m;
                for (std::size_t j = 0; j < n; ++j)
                    o[j] += c * in[j];
            }
        if (!sink(std::span<const float>(o, n)))
            return false;
    }
    return true;
}

} // namespace

Fingerprint ChromaprintFingerprinter::fingerprint(std::span<const float> samples, double sampleRate,
                                                  std::int64_t analyzerVersion) const {
    Fingerprint fp;
    fp.analyzerVersion = analyzerVersion;
    fp.sampleRateHz = static_cast<std::int64_t>(sampleRate);
    fp.durationSeconds = sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0.0;
    if (sampleRate <= 0 || samples.empty() || sampleRate > std::numeric_limits<int>::max())
        return fp;

    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> ctx(
        chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT), chromaprint_free);
    if (!ctx)
        return fp;
    // Fed in pieces rather than as one converted copy of the whole track: the fingerprint is the
    // same, no 16-bit copy of an hour of audio is made, and no length limit applies.
    std::vector<std::int16_t> pcm;
    auto feed = [&](std::span<const float> block) {
        pcm.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i)
            pcm[i] = toPCM16(block[i]);
        return chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(pcm.size())) == 1;
    };
    const int rate = static_cast<int>(sampleRate);
    const int factor = rate / kChromaprintRate;
    if (sampleRate == std::floor(sampleRate) && factor > 1 && rate % kChromaprintRate == 0 &&
        kTaps % factor == 0 && samples.size() >= static_cast<std::size_t>(factor)) {
        if (chromaprint_start(ctx.get(), kChromaprintRate, 1) != 1 || !decimate(samples, factor, feed))
            return fp;
    } else {
        if (chromaprint_start(ctx.get(), rate, 1) != 1)
            return fp;
        constexpr std::size_t kChunk = 1 << 16;
        for (std::size_t start = 0; start < samples.size(); start += kChunk)
            if (!feed(samples.subspan(start, std::min(kChunk, samples.size() - start))))
                return fp;
    }
    if (chromaprint_finish(ctx.get()) != 1)
        return fp;

    std::uint32_t* raw = nullptr;
    int size = 0;
    const int ok = chromaprint_get_raw_fingerprint(ctx.get(), &raw, &size);
    if (ok == 1 && raw && size >= 1)
        fp.hashes.assign(raw, raw + size);
    if (raw)
        chromaprint_dealloc(raw);
    return fp;
}

Fingerprint ChromaprintFingerprinter::libraryPrint(std::span<const float> samples) const {
    return fingerprint(samples, kLibrarySampleRate, AnalyzerVersions::fingerprint);
}

std::optional<Fingerprint> ChromaprintFingerprinter::printFile(const AudioDecoder& decoder,
                                                               const std::filesystem::path& url,
                                                               std::stop_token stop) const {
    AudioDecoder::DecodeOptions options;
    options.stop = std::move(stop);
    const AudioDecoder::DecodedFile decoded = decoder.decodeMono(url, kLibrarySampleRate, options);
    if (decoded.truncated)
        return std::nullopt;
    return libraryPrint(decoded.samples);
}

} // namespace KestruneCore
