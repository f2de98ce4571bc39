#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

// One step of a batch of renames: a plan taken in hand, or its outcome.
struct RenameBatchEvent {
    enum class Kind { starting, finished };
    Kind kind = Kind::starting;
    RenamePlan plan;
    // With `finished`, exactly one of the two is set: what the executor did, or what it threw.
    std::optional<RenameExecutor::Outcome> outcome;
    std::exception_ptr error;
};
using RenameBatchChannel = KestruneSupport::EventChannel<RenameBatchEvent>;

// Runs a reviewed batch of renames one after another on a thread of its own, sending `starting`
// and then `finished` for every plan it takes; the channel finishes after the last plan or the
// stop. A stop request (or a cancel) is seen before the next plan: the rename in hand always
// finishes. Every outcome goes to the debug log (category "rename"), whether or not anyone still
// follows the channel.
class RenameBatch {
public:
    // `executor` and `log` outlive the batch.
    static std::unique_ptr<RenameBatch> start(RenameExecutor& executor, KestruneSupport::DebugLog& log,
                                              std::vector<RenamePlan> plans);
    // Asks the batch to stop and waits for the rename in hand.
    ~RenameBatch();
    RenameBatch(const RenameBatch&) = delete;
    RenameBatch& operator=(const RenameBatch&) = delete;

    const std::shared_ptr<RenameBatchChannel>& channel() const { return events_; }

private:
    RenameBatch() = default;

    std::shared_ptr<RenameBatchChannel> events_ = std::make_shared<RenameBatchChannel>();
    std::thread worker_;
};

} // namespace KestruneCore
