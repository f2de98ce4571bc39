#pragma once

#include <cstdint>
#include <vector>

#include "KestruneCore/Models/AnalyzerVersions.h"
#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// Chromaprint's raw fingerprint of a track's audio, with what it was computed from.
struct Fingerprint {
    std::vector<std::uint32_t> hashes{};
    std::int64_t sampleRateHz = 0;
    double durationSeconds = 0;
    std::int64_t analyzerVersion = 0;

    bool isEmpty() const { return hashes.empty(); }
    // Made under the current fingerprint configuration. Prints of another version were made from
    // another span or rate of the audio: they are made again, never compared.
    bool isCurrentVersion() const { return analyzerVersion == AnalyzerVersions::fingerprint; }
    // Upper 16 bits of the first hash (0 when empty); stored in the indexed hash_bucket column.
    std::uint32_t bucketKey() const { return hashes.empty() ? 0u : hashes.front() >> 16; }

    bool operator==(const Fingerprint&) const = default;
};

template <class J> void to_json(J& j, const Fingerprint& f);
template <class J> void from_json(const J& j, Fingerprint& f);

} // namespace KestruneCore
