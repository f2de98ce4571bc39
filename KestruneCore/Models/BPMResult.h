#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/AnalysisConfidence.h"
#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// How steady a track's tempo is. `beatless`: the track was analysed and holds no steady beat, so it
// has no tempo and no beat grid at all (a stored value older builds read as "not analysed").
enum class TempoStability { stable, variable, shifting, beatless };

std::string toString(TempoStability s);
std::optional<TempoStability> tempoStabilityFromString(std::string_view raw);
std::string displayName(TempoStability s);

// What tempo and beat analysis hands to the pipeline. Not serialised.
struct BPMResult {
    double bpm = 0;
    AnalysisConfidence confidence = AnalysisConfidence::low;
    TempoStability stability = TempoStability::stable;
    double stddev = 0;
    std::vector<double> perWindowBPM{};
    double windowSeconds = 0;
    double windowHopSeconds = 0;
    double firstBeatSeconds = 0;
    std::vector<double> beats{};

    bool operator==(const BPMResult&) const = default;
};

template <class J> void to_json(J& j, TempoStability s);
template <class J> void from_json(const J& j, TempoStability& s);

} // namespace KestruneCore
