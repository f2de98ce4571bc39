#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QObject>

#include "App/Shared/OffThread.h"

// The outcome of a blocking call made off the GUI thread: its value, or the text of what it threw.
template <class T> struct CallOutcome {
    std::optional<T> value;
    std::string error;
};

// Text of a thrown error for the drive's state: what happened and what to do, in plain words; a
// stopped job is "Cancelled". The error's kind, code and values go to the debug log.
std::string describeError(std::exception_ptr error);

// Runs `work` off the GUI thread (runOffThread) and hands its outcome to `done` on the GUI thread,
// unless `context` is gone by then. Whatever `work` throws becomes the outcome's error text.
template <class T>
void runInBackground(QObject* context, std::function<T()> work, std::function<void(CallOutcome<T>)> done) {
    runOffThread(
        context,
        [work = std::move(work)]() -> CallOutcome<T> {
            CallOutcome<T> outcome;
            try {
                outcome.value = work();
            } catch (...) {
                outcome.error = describeError(std::current_exception());
            }
            return outcome;
        },
        std::move(done));
}
