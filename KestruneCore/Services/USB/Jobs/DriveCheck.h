#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

// How a drive check (a speed test, a health check) ended: its result, or what it threw (the
// checker's Error, its Cancelled, the file system's FileOpError). A check sends one outcome and
// then finishes its channel; a check dropped before it started finishes it with none.
template <class Result> struct DriveCheckOutcome {
    std::optional<Result> result;
    std::exception_ptr error;
};
template <class Result> using DriveCheckChannel = KestruneSupport::EventChannel<DriveCheckOutcome<Result>>;

// Waits for a check's outcome on the caller's thread (tests, benchmarks): its result, else what it
// threw; a check that ended without an outcome throws std::runtime_error.
template <class Result> Result awaitDriveCheck(const std::shared_ptr<DriveCheckChannel<Result>>& channel) {
    std::optional<DriveCheckOutcome<Result>> outcome;
    while (auto next = channel->next())
        outcome = std::move(next);
    if (!outcome)
        throw std::runtime_error("the drive check ended without an outcome");
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    return std::move(*outcome->result);
}

} // namespace KestruneCore
