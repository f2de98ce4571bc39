#pragma once

#include <stdexcept>
#include <string>

namespace KestruneCore {

// Errors of the library store's own (not SQLite's).
class PersistenceError : public std::runtime_error {
public:
    PersistenceError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    static constexpr const char* domain = "PersistenceController";
    int code() const { return code_; }

private:
    int code_;
};

} // namespace KestruneCore
