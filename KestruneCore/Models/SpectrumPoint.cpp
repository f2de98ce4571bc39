/*
 * Converts a spectrum point to a JSON object with two keys and back; reading requires both keys,
 * so an incomplete point is refused rather than filled with 0.
 */
#include "KestruneCore/Models/SpectrumPoint.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

template <class J> void to_json(J& j, const SpectrumPoint& p) {
    j = J::object();
    j["frequencyHz"] = p.frequencyHz;
    j["magnitudeDB"] = p.magnitudeDB;
}

template <class J> void from_json(const J& j, SpectrumPoint& p) {
    coding::requireObject(j, "SpectrumPoint");
    p.frequencyHz = coding::required<double>(j, "frequencyHz");
    p.magnitudeDB = coding::required<double>(j, "magnitudeDB");
}

KESTRUNE_INSTANTIATE_JSON(const SpectrumPoint&)

} // namespace KestruneCore
