#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KestruneSupport/Date.h"

namespace KestruneCore {

enum class SpeedVerdict { excellent, good, sluggish, fail };

std::string toString(SpeedVerdict value);
std::optional<SpeedVerdict> speedVerdictFromString(std::string_view raw);

// One speed test's four figures in decimal MB/s and the verdict they earn.
struct SpeedTestResult {
    double sequentialReadMBs = 0;
    double sequentialWriteMBs = 0;
    double random4KReadMBs = 0;
    double random4KWriteMBs = 0;
    SpeedVerdict verdict = SpeedVerdict::fail; // set from the figures when the value is made
    KestruneSupport::Date measuredAt;

    SpeedTestResult() = default;
    // The verdict rests on the slower of each write/read pair.
    SpeedTestResult(double sequentialReadMBs, double sequentialWriteMBs, double random4KReadMBs,
                    double random4KWriteMBs, KestruneSupport::Date measuredAt);

    // The first of excellent (seq >= 200, rand >= 150), good (both >= 100), sluggish
    // (seq >= 30) that holds, else fail. A NaN satisfies nothing.
    static SpeedVerdict verdictFor(double seq, double rand);

    bool operator==(const SpeedTestResult&) const = default;
};

} // namespace KestruneCore
