/*
 * Writes an audio fingerprint as a keyed JSON record and reads it back, failing on a missing key
 * or a value of the wrong type.
 */
#include "KestruneCore/Models/Fingerprint.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

template <class J> void to_json(J& j, const Fingerprint& f) {
    j = J::object();
    j["hashes"] = f.hashes;
    j["sampleRateHz"] = f.sampleRateHz;
    j["durationSeconds"] = f.durationSeconds;
    j["analyzerVersion"] = f.analyzerVersion;
}

template <class J> void from_json(const J& j, Fingerprint& f) {
    coding::requireObject(j, "Fingerprint");
    // An empty array is accepted, but one element outside 0...4294967295 fails the whole read.
    f.hashes = coding::required<std::vector<std::uint32_t>>(j, "hashes");
    f.sampleRateHz = coding::required<std::int64_t>(j, "sampleRateHz");
    f.durationSeconds = coding::required<double>(j, "durationSeconds");
    f.analyzerVersion = coding::required<std::int64_t>(j, "analyzerVersion");
}

KESTRUNE_INSTANTIATE_JSON(const Fingerprint&)

} // namespace KestruneCore
