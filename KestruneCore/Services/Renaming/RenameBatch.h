#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "KestruneCore/Services/Renaming/RenameExecutor.h"

namespace KestruneCore {

// Runs a reviewed batch of renames one after another on a thread of its own. A cancel stops
// after the file in hand; the observer hears of every file and of the end either way.
class RenameBatch {
public:
    struct Observer {
        std::function<void(const RenamePlan&)> starting;
        // Exactly one of `outcome` and `error` is set.
        std::function<void(const RenamePlan&, RenameExecutor::Outcome* outcome, const std::exception* error)>
            finished;
        std::function<void()> ended;
    };

    explicit RenameBatch(RenameExecutor& executor) : executor_(executor) {}
    // Cancels and waits for the file in hand.
    ~RenameBatch();
    RenameBatch(const RenameBatch&) = delete;
    RenameBatch& operator=(const RenameBatch&) = delete;

    // Once per batch.
    void start(std::vector<RenamePlan> plans, Observer observer);
    void cancel() { cancelled_ = true; }

private:
    RenameExecutor& executor_;
    std::atomic<bool> cancelled_{false};
    std::thread worker_;
};

} // namespace KestruneCore
