/*
 * Answers questions about a file action and sorts a batch's outcomes by kind. The action accessors
 * probe the payload variant for the move and then the copy, and the three batch filters share one
 * helper.
 */
#include "KestruneCore/Models/FileAction.h"

#include <algorithm>

namespace KestruneCore {

std::optional<std::filesystem::path> FileAction::destinationDir() const {
    if (const auto* move = std::get_if<MoveToReview>(&payload_))
        return move->destinationDir;
    if (const auto* copy = std::get_if<CopyToFolder>(&payload_))
        return copy->destinationDir;
    // Only the trash action gets here, as it has neither a folder nor a conflict rule.
    return std::nullopt;
}

std::optional<ConflictStrategy> FileAction::onConflict() const {
    if (const auto* move = std::get_if<MoveToReview>(&payload_))
        return move->onConflict;
    if (const auto* copy = std::get_if<CopyToFolder>(&payload_))
        return copy->onConflict;
    return std::nullopt;
}

namespace {
// Returns copies in batch order, leaving the batch untouched; without a match the list is empty.
// Each call scans the whole batch again, so keep the result when it is needed repeatedly.
std::vector<ActionOutcome> outcomesOfKind(const std::vector<ActionOutcome>& all, ActionOutcome::Kind kind) {
    std::vector<ActionOutcome> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [kind](const ActionOutcome& o) { return o.kind == kind; });
    return out;
}
} // namespace

std::vector<ActionOutcome> ActionBatchResult::successes() const {
    return outcomesOfKind(outcomes, ActionOutcome::Kind::success);
}

std::vector<ActionOutcome> ActionBatchResult::failures() const {
    return outcomesOfKind(outcomes, ActionOutcome::Kind::failed);
}

std::vector<ActionOutcome> ActionBatchResult::skipped() const {
    return outcomesOfKind(outcomes, ActionOutcome::Kind::skipped);
}

} // namespace KestruneCore
