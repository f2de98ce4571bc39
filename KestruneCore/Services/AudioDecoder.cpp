/*
 * Mixes interleaved float samples down to mono and measures their root mean square level. Both
 * calculations depend only on their arguments and keep no state, so they need no order of calls.
 * The decode overloads without options forward to those with them, passing a default-constructed
 * DecodeOptions, so both forms take the same path.
 */
#include "KestruneCore/Services/AudioDecoder.h"

#include <cmath>
#include <stdexcept>

namespace KestruneCore {

std::vector<PCMWindow> AudioDecoder::decodeWindows(const std::filesystem::path& url) const {
    throw std::runtime_error("AudioDecoder::decodeWindows is not available yet");
}

AudioDecoder::DecodedFile AudioDecoder::decodeMono(const std::filesystem::path& url, double targetSampleRate,
                                                   const DecodeOptions& options) const {
    throw std::runtime_error("AudioDecoder::decodeMono is not available yet");
}

AudioDecoder::DecodedFile AudioDecoder::decodeMonoSegment(const std::filesystem::path& url,
                                                          double targetSampleRate, double seconds,
                                                          const DecodeOptions& options) const {
    throw std::runtime_error("AudioDecoder::decodeMonoSegment is not available yet");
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
    // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames, and
    // the seventh sample is ignored.
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
    std::vector<float> out(frames, 0.0f);
    // With one channel the mean is the sample itself, so a plain copy does.
    if (channels == 1) {
        std::copy(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames),
                  out.begin());
        return out;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    // Adds one channel at a time across the whole output, which therefore has to start at zero.
    // Each sample is scaled before it is added: a stereo frame of 0.5 and 0.25 becomes 0.25 +
    // 0.125 = 0.375.
    for (int c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < frames; ++j)
            out[j] +=
                scale * interleaved[j * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    return out;
}

float AudioDecoder::computeRMS(std::span<const float> samples) {
    // An empty span would otherwise divide zero by zero and return NaN.
    if (samples.empty())
        return 0.0f;
    float sum = 0.0f;
    for (float x : samples)
        sum += x * x;
    // Samples 3 and 4 give a sum of 25, a mean of 12.5 and a result of about 3.54.
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

} // namespace KestruneCore
