#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "DurudEzovoz/Batch/BatchItem.h"

namespace DurudEzovoz {

// The failure of an item that a cancelled run never started.
class BatchCancelledError : public std::runtime_error {
public:
    BatchCancelledError() : std::runtime_error("The batch was cancelled before this item started.") {}
};

// The outcome of one item: success (with the file's info for a read) or the error that ended it,
// exactly as it was raised.
struct BatchResult {
    struct Success {
        std::optional<AudioFileInfo> info;
    };
    struct Failure {
        std::exception_ptr error;
    };
    using Outcome = std::variant<Success, Failure>;

    BatchItem item;
    Outcome outcome;

    bool isSuccess() const { return std::holds_alternative<Success>(outcome); }
    // The info of a successful read; none otherwise.
    std::optional<AudioFileInfo> info() const;
    // The error of a failure; null for a success.
    std::exception_ptr error() const;
    // The error's description, empty for a success.
    std::string errorDescription() const;
};

} // namespace DurudEzovoz
