/*
 * Reads the outcome of one batch item; each accessor returns an empty value when the other
 * alternative is held.
 */
#include "DurudEzovoz/Batch/BatchResult.h"

namespace DurudEzovoz {

std::optional<AudioFileInfo> BatchResult::info() const {
    if (const auto* s = std::get_if<Success>(&outcome))
        return s->info;
    return std::nullopt;
}

std::exception_ptr BatchResult::error() const {
    if (const auto* f = std::get_if<Failure>(&outcome))
        return f->error;
    return nullptr;
}

std::string BatchResult::errorDescription() const {
    std::exception_ptr e = error();
    if (!e)
        return {};
    // An exception_ptr gives no direct access to its object, so it is rethrown to reach what().
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace DurudEzovoz
