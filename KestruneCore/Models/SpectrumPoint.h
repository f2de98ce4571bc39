#pragma once

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// One point of the reduced spectrum a track keeps for display.
struct SpectrumPoint {
    double frequencyHz = 0;
    double magnitudeDB = 0;

    bool operator==(const SpectrumPoint&) const = default;
};

template <class J> void to_json(J& j, const SpectrumPoint& p);
template <class J> void from_json(const J& j, SpectrumPoint& p);

} // namespace KestruneCore
