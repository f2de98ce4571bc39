/*
 * Computes a run's figures by scanning the results afresh on each call, so no stored count has to
 * be kept in step with them.
 */
#include "DurudEzovoz/Batch/BatchSummary.h"

#include <algorithm>

namespace DurudEzovoz {

std::int64_t BatchSummary::succeeded() const {
    return std::count_if(results.begin(), results.end(), [](const BatchResult& r) { return r.isSuccess(); });
}

std::vector<std::pair<std::filesystem::path, std::exception_ptr>> BatchSummary::errors() const {
    std::vector<std::pair<std::filesystem::path, std::exception_ptr>> out;
    for (const auto& r : results)
        if (auto e = r.error())
            out.emplace_back(r.item.url, e);
    return out;
}

std::vector<std::pair<std::filesystem::path, AudioFileInfo>> BatchSummary::readResults() const {
    std::vector<std::pair<std::filesystem::path, AudioFileInfo>> out;
    // A success without an info is skipped. info() returns a copy, so moving out of it leaves the
    // results intact.
    for (const auto& r : results)
        if (auto info = r.info())
            out.emplace_back(r.item.url, std::move(*info));
    return out;
}

} // namespace DurudEzovoz
