#include "App/Library/ActionStatus.h"

#include <fmt/format.h>

using namespace KestruneCore;

ActionStatus ActionStatus::summarise(const std::string& verb, const ActionBatchResult& result, int total,
                                     const std::optional<std::string>& destination) {
    const auto successes = result.successes();
    const auto failures = result.failures();
    const std::size_t k = successes.size();
    const std::size_t f = failures.size();
    const char* plural = total == 1 ? "" : "s";
    const std::string firstError =
        f > 0 && failures.front().error ? *failures.front().error : std::string("unknown error");
    ActionStatus status{UUID::random(), {}, {}};
    if (f == 0) {
        status.title = fmt::format("{} {} file{}", verb, k, plural);
        status.message = destination ? "Destination: " + *destination : std::string();
    } else if (k > 0) {
        status.title = fmt::format("{} {} of {} files", verb, k, total);
        status.message = fmt::format("{} failed.\nFirst error: {}", f, firstError);
    } else {
        status.title = verb + " failed";
        status.message = fmt::format("All {} file{} failed.\nFirst error: {}", total, plural, firstError);
    }
    return status;
}
