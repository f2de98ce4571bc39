#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KestruneCore {

// sampling: the quick check; full: the whole free space.
enum class HealthMode { sampling, full };

std::string toString(HealthMode value);
std::optional<HealthMode> healthModeFromString(std::string_view raw);

struct HealthCheckResult {
    std::string driveID;
    HealthMode mode = HealthMode::sampling;
    // Bytes written and read back unchanged.
    std::int64_t verifiedCapacityBytes = 0;
    // The drive's whole capacity as passed to the run (shown beside the verified bytes).
    std::int64_t totalCapacityBytes = 0;
    // Bytes the run wrote and compared; the counterfeit judgement rests on these, not on the
    // whole capacity, so a half-full healthy drive is not flagged.
    std::int64_t testedCapacityBytes = 0;
    // Blocks whose read-back differed.
    std::int64_t errorsDetected = 0;
    bool isLikelyCounterfeit = false; // computed when the value is made
    double durationSeconds = 0;

    HealthCheckResult() = default;
    // Full check: flagged when less than 90 % of the tested bytes verified. Quick check:
    // flagged exactly when a sample read back wrong (its 30 samples cover too little of a
    // drive for a ratio to mean anything).
    HealthCheckResult(std::string driveID, HealthMode mode, std::int64_t verifiedCapacityBytes,
                      std::int64_t totalCapacityBytes, std::int64_t testedCapacityBytes,
                      std::int64_t errorsDetected, double durationSeconds);

    static constexpr double kCounterfeitRatio = 0.9;

    bool operator==(const HealthCheckResult&) const = default;
};

} // namespace KestruneCore
