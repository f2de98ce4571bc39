/*
 * Turns the outcome of a file batch into the title and message of an alert. of() picks the verb
 * for the kind of action, lets summarise() word the result from the counts of successes and
 * failures, then appends lines about a stop or a recording error.
 */
#include "App/Library/ActionStatus.h"

#include <fmt/format.h>

#include "App/Shared/Formatters.h"

using namespace KestruneCore;

namespace {

const char* plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

} // namespace

ActionStatus ActionStatus::summarise(const std::string& verb, const ActionBatchResult& result, int total,
                                     const std::optional<std::string>& destination) {
    const auto successes = result.successes();
    const auto failures = result.failures();
    const std::size_t k = successes.size();
    const std::size_t f = failures.size();
    // Testing f first keeps front() off an empty list. Only the first failure is consulted: if it
    // has no text, "unknown error" stands even when later ones have one.
    const std::string firstError =
        f > 0 && failures.front().error ? *failures.front().error : std::string("unknown error");
    ActionStatus status{KestruneSupport::UUID::random(), {}, {}};
    // Also covers a batch in which nothing was done and nothing failed, which reads as zero files
    // and not as a failure.
    if (f == 0) {
        status.title = fmt::format("{} {}", verb, Formatters::counted(k, "file", "files"));
        status.message = destination ? "Destination: " + *destination : std::string();
    } else if (k > 0) {
        // With 2 successes and 1 failure out of 3 this gives "Copied 2 of 3 files" and "1 failed."
        status.title = fmt::format("{} {} of {} files", verb, k, total);
        status.message = fmt::format("{} failed.\nFirst error: {}", f, firstError);
    } else {
        status.title = verb + " failed";
        status.message =
            fmt::format("All {} failed.\nFirst error: {}",
                        Formatters::counted(static_cast<std::size_t>(total), "file", "files"), firstError);
    }
    return status;
}

ActionStatus ActionStatus::of(const FileActionSummary& summary,
                              const std::optional<std::string>& destination) {
    const char* verb = "Moved";
    switch (summary.kind) {
    case FileAction::Case::copyToFolder:
        verb = "Copied";
        break;
    case FileAction::Case::moveToTrash:
        verb = "Moved to Trash:";
        break;
    case FileAction::Case::moveToReview:
        break;
    }
    ActionStatus status = summarise(verb, summary.result, summary.total, destination);
    // The line break goes in only when text is already there, so a message without a destination
    // does not begin with a blank line.
    const auto add = [&status](const std::string& line) {
        status.message += (status.message.empty() ? "" : "\n") + line;
    };
    if (summary.cancelled > 0)
        add(fmt::format("Stopped before {} file{}; they were left as they were.", summary.cancelled,
                        plural(static_cast<std::size_t>(summary.cancelled))));
    if (summary.recordError)
        add(*summary.recordError);
    return status;
}
