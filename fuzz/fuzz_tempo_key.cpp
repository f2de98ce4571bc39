// Arbitrary audio through the tempo and key bridge: any length, any float values (NaN, infinities),
// any buffer sizes. Nothing may crash, and what comes back must be well formed.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EssentiaBridge/EssentiaBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    // The signed cast makes negative sizes reachable: a byte of 0xFF becomes -1. The remainder
    // keeps the sign, so the two text sizes run from -9 to 9.
    const int32_t beatCapacity = static_cast<int8_t>(data[0]);
    const int32_t keySize = static_cast<int8_t>(data[1]) % 10;
    const int32_t scaleSize = static_cast<int8_t>(data[2]) % 10;
    const bool rawFloats = data[3] & 1;
    const double rate = (data[3] & 2) ? 44100.0 : (data[3] & 4 ? -1.0 : 22050.0);
    data += 4;
    size -= 4;

    // Short inputs repeat to a few seconds so that the trackers have something to chew on.
    std::vector<float> audio;
    if (rawFloats) {
        audio.resize(size / sizeof(float));
        if (!audio.empty())
            std::memcpy(audio.data(), data, audio.size() * sizeof(float));
    } else {
        for (size_t i = 0; i + 1 < size; i += 2)
            audio.push_back(static_cast<int16_t>(data[i] | (data[i + 1] << 8)) / 32768.0f);
    }
    // data has moved past the four option bytes, so this tests the first audio byte. Audio that is
    // not empty guarantees that the byte exists.
    if (!audio.empty() && (data[0] & 8)) {
        const size_t unit = audio.size();
        while (audio.size() < 3 * 44100 && audio.size() + unit <= 3 * 44100)
            audio.insert(audio.end(), audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(unit));
    }

    // Each buffer has at least one element, so its pointer is valid even when the size passed is
    // zero or negative. The 'x' fill means a terminator found later was written by the bridge.
    std::vector<char> key(static_cast<size_t>(keySize > 0 ? keySize : 1), 'x');
    std::vector<char> scale(static_cast<size_t>(scaleSize > 0 ? scaleSize : 1), 'x');
    std::vector<double> beats(static_cast<size_t>(beatCapacity > 0 ? beatCapacity : 1), -7.0);
    int32_t written = -1;
    const auto r = essentia_bridge_analyze(
        audio.empty() ? nullptr : audio.data(), static_cast<int32_t>(audio.size()), key.data(), keySize,
        scale.data(), scaleSize, beats.data(), beatCapacity, rate, &written);
    // Starting from -1 shows up a count that was never set. The count may exceed neither the
    // capacity nor the number of beats found.
    if (written < 0 || written > (beatCapacity > 0 ? beatCapacity : 0) || written > r.beatCount)
        std::abort();
    if (keySize > 0 && std::memchr(key.data(), '\0', key.size()) == nullptr)
        std::abort();
    if (r.ok == 1) {
        if (!std::isfinite(r.bpm) || !std::isfinite(r.rhythmConfidence) || !std::isfinite(r.bpmStddev) ||
            !std::isfinite(r.keyStrength) || r.bpm < 0)
            std::abort();
        // Beat times must rise strictly, so a repeated time also aborts.
        for (int32_t i = 0; i < written; ++i)
            if (!std::isfinite(beats[static_cast<size_t>(i)]) || (i > 0 && !(beats[i] > beats[i - 1])))
                std::abort();
    }
    return 0;
}
