/*
 * Translates the health modes to and from text through one table, and judges in the constructor
 * whether a run points to a counterfeit drive. The judgement is stored, so changing a count
 * afterwards does not update it.
 */
#include "KestruneCore/Models/USB/HealthCheckResult.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
constexpr coding::EnumTable<HealthMode, 2> kModeNames = {{
    {HealthMode::sampling, "sampling"},
    {HealthMode::full, "full"},
}};
} // namespace

std::string toString(HealthMode value) {
    return coding::enumToString(kModeNames, value);
}
std::optional<HealthMode> healthModeFromString(std::string_view raw) {
    return coding::enumFromString(kModeNames, raw);
}

HealthCheckResult::HealthCheckResult(std::string id, HealthMode m, std::int64_t verified, std::int64_t total,
                                     std::int64_t tested, std::int64_t errors, double duration)
    : driveID(std::move(id)), mode(m), verifiedCapacityBytes(verified), totalCapacityBytes(total),
      testedCapacityBytes(tested), errorsDetected(errors), durationSeconds(duration) {
    // A full run that tested nothing is not flagged, which also avoids a division by zero. With
    // 100 bytes tested, 89 verified is flagged and 90 is not.
    if (mode == HealthMode::sampling)
        isLikelyCounterfeit = errorsDetected > 0;
    else
        isLikelyCounterfeit =
            tested > 0 && static_cast<double>(verified) / static_cast<double>(tested) < kCounterfeitRatio;
}

} // namespace KestruneCore
