/*
 * Synthesises the click sounds as mono samples, and builds a bar by laying one accented click and
 * three ordinary ones into a silent buffer.
 */
#include "KestruneCore/Services/Playback/ClickSound.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace KestruneCore::ClickSound {

namespace {

int lengthAt(int sampleRate) {
    // At 48000 Hz this gives 1679 frames. The minimum of 1 keeps the result from being empty.
    return std::max(
        1, static_cast<int>(std::lround(kFramesAt44100 * static_cast<double>(sampleRate) / 44100.0)));
}

} // namespace

std::vector<float> click(double freqHz, float amp, int sampleRate) {
    const int n = lengthAt(sampleRate);
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double v = std::sin(2.0 * std::numbers::pi * freqHz * i / sampleRate) * std::exp(-4.0 * i / n);
        out[static_cast<std::size_t>(i)] = amp * static_cast<float>(v);
    }
    return out;
}

std::vector<float> beatClick(int sampleRate) {
    return click(1000, 0.7f, sampleRate);
}
std::vector<float> downbeatClick(int sampleRate) {
    return click(1500, 0.95f, sampleRate);
}

std::vector<float> bar(double beatPeriodSeconds, int sampleRate) {
    const double exact = 4.0 * beatPeriodSeconds * sampleRate;
    // Written as a negation so that NaN is rejected too; the upper bound is checked before the
    // conversion to an integer.
    if (!(exact >= 1.0) || exact > std::numeric_limits<std::uint32_t>::max())
        return {};
    std::vector<float> out(static_cast<std::size_t>(exact), 0.0f);
    const auto beatOffset = static_cast<std::size_t>(beatPeriodSeconds * sampleRate);
    const std::vector<float> down = downbeatClick(sampleRate);
    const std::vector<float> beat = beatClick(sampleRate);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::vector<float>& sound = k == 0 ? down : beat;
        const std::size_t start = k * beatOffset;
        // Samples are assigned, not added, so at beats shorter than a click the next click
        // replaces the previous one's tail. A 0.5 s beat at 44100 Hz puts clicks at 0, 22050,
        // 44100 and 66150.
        for (std::size_t i = 0; i < sound.size() && start + i < out.size(); ++i)
            out[start + i] = sound[i];
    }
    return out;
}

} // namespace KestruneCore::ClickSound
