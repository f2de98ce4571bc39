#pragma once

#include <cstdint>
#include <optional>

#include "DurudEzovoz/Batch/BatchResult.h"

namespace DurudEzovoz {

// One step of a run: how many of `total` items have finished, and the result that finished last
// (none in a run's first value).
struct BatchProgress {
    std::int64_t total = 0;
    std::int64_t completed = 0;
    std::optional<BatchResult> latestResult;

    // completed / total, and 1.0 for an empty run.
    double fraction() const {
        return total == 0 ? 1.0 : static_cast<double>(completed) / static_cast<double>(total);
    }
    bool isFinished() const { return completed >= total; }
};

} // namespace DurudEzovoz
