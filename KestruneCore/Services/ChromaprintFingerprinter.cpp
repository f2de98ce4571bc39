/*
 * Turns mono float samples into a Chromaprint fingerprint by converting them to 16-bit PCM and
 * feeding them to a library context in order. The metadata is filled in first, so a rejected input
 * or a failing library call still returns it, with no hashes assigned.
 */
#include "KestruneCore/Services/ChromaprintFingerprinter.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <chromaprint.h>

namespace KestruneCore {

std::int16_t ChromaprintFingerprinter::toPCM16(float x) {
    // Input is limited to -1...1 and the product is truncated toward zero: 0.5 gives 16383, and -1
    // or below gives -32767, so -32768 does not occur.
    if (x >= 1.0f)
        return 32767;
    return static_cast<std::int16_t>(std::max(x, -1.0f) * 32767.0f);
}

Fingerprint ChromaprintFingerprinter::fingerprint(std::span<const float> samples, double sampleRate,
                                                  std::int64_t analyzerVersion) const {
    Fingerprint fp;
    fp.analyzerVersion = analyzerVersion;
    fp.sampleRateHz = static_cast<std::int64_t>(sampleRate);
    fp.durationSeconds = sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0.0;
    // The upper bound keeps the later conversion of the rate to int in range.
    if (sampleRate <= 0 || samples.empty() || sampleRate > std::numeric_limits<int>::max())
        return fp;

    // The deleter frees the context on every return below.
    std::unique_ptr<ChromaprintContext, void (*)(ChromaprintContext*)> ctx(
        chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT), chromaprint_free);
    if (!ctx)
        return fp;
    if (chromaprint_start(ctx.get(), static_cast<int>(sampleRate), 1) != 1)
        return fp;

    // Fed in pieces rather than as one converted copy of the whole track: the fingerprint is the
    // same, the 16-bit copy of an hour of audio is not needed, and no length limit applies.
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<std::int16_t> pcm(std::min(kChunk, samples.size()));
    // For 150000 samples the pieces are 65536, 65536 and 18928 long; the buffer is reused for
    // each.
    for (std::size_t start = 0; start < samples.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, samples.size() - start);
        for (std::size_t i = 0; i < n; ++i)
            pcm[i] = toPCM16(samples[start + i]);
        if (chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(n)) != 1)
            return fp;
    }
    // The raw fingerprint may be read only after finishing, which processes the audio still
    // buffered.
    if (chromaprint_finish(ctx.get()) != 1)
        return fp;

    std::uint32_t* raw = nullptr;
    int size = 0;
    const int ok = chromaprint_get_raw_fingerprint(ctx.get(), &raw, &size);
    if (ok == 1 && raw && size >= 1)
        fp.hashes.assign(raw, raw + size);
    // The library allocated this array, so its own function must release it, after the hashes are
    // copied out.
    if (raw)
        chromaprint_dealloc(raw);
    return fp;
}

} // namespace KestruneCore
