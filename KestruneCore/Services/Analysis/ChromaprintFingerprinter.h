#pragma once

#include "KestruneCore/Models/Fingerprint.h"

#include <cstdint>
#include <span>

namespace KestruneCore {

// Acoustic fingerprints through libchromaprint. Each call has its own Chromaprint context, so any
// number of threads may fingerprint at once.
class ChromaprintFingerprinter {
public:
    // Mono samples (nominally -1 ... 1) at sampleRate. Never fails: any failure gives a fingerprint
    // without hashes, with the duration, rate and version still filled in.
    Fingerprint fingerprint(std::span<const float> samples, double sampleRate,
                            std::int64_t analyzerVersion) const;

    // The 16-bit value Chromaprint is fed for one sample: 32767 at or above 1, never -32768.
    static std::int16_t toPCM16(float sample);
};

} // namespace KestruneCore
