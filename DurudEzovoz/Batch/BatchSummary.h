#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include "DurudEzovoz/Batch/BatchResult.h"

namespace DurudEzovoz {

// The results of a run in the order the items finished; every figure is computed from them.
struct BatchSummary {
    std::vector<BatchResult> results;

    std::int64_t total() const { return static_cast<std::int64_t>(results.size()); }
    std::int64_t succeeded() const;
    std::int64_t failed() const { return total() - succeeded(); }
    bool allSucceeded() const { return failed() == 0; }
    // Each failure's file and error, in result order.
    std::vector<std::pair<std::filesystem::path, std::exception_ptr>> errors() const;
    // Each successful result that carries an info (the reads), in result order.
    std::vector<std::pair<std::filesystem::path, AudioFileInfo>> readResults() const;
};

} // namespace DurudEzovoz
