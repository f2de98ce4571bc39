/*
 * Converts tempo stability to and from its stored name and gives the label shown to the user. Both
 * the string and the JSON functions rely on one table, so a value written by to_json is read back
 * by from_json under the same spelling.
 */
#include "KestruneCore/Models/BPMResult.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
// Stored spellings: a new stability needs a row here and a label in displayName.
constexpr coding::EnumTable<TempoStability, 4> kStabilityNames = {{
    {TempoStability::stable, "stable"},
    {TempoStability::variable, "variable"},
    {TempoStability::shifting, "shifting"},
    {TempoStability::beatless, "beatless"},
}};
}

std::string toString(TempoStability s) {
    return coding::enumToString(kStabilityNames, s);
}

std::optional<TempoStability> tempoStabilityFromString(std::string_view raw) {
    return coding::enumFromString(kStabilityNames, raw);
}

std::string displayName(TempoStability s) {
    switch (s) {
    case TempoStability::stable:
        return "Stable";
    case TempoStability::variable:
        return "Variable";
    case TempoStability::shifting:
        return "Shifting";
    case TempoStability::beatless:
        // The label differs from the stored name "beatless", so displayed text must not be fed to
        // tempoStabilityFromString.
        return "No steady beat";
    }
    return {};
}

template <class J> void to_json(J& j, TempoStability s) {
    j = toString(s);
}

template <class J> void from_json(const J& j, TempoStability& s) {
    coding::enumFromJSON(j, s, kStabilityNames, "TempoStability");
}

KESTRUNE_INSTANTIATE_JSON(TempoStability)

} // namespace KestruneCore
