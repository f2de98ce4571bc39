#pragma once

#include <cstdint>
#include <string>

namespace KestruneSupport {

// Byte counts as file managers show them: decimal units (1 KB = 1000 bytes), kilobytes
// without decimals, megabytes with one, larger units with two, trailing zeros dropped,
// and "Zero KB" for nothing.
struct ByteCountFormatter {
    static std::string fileStyle(std::int64_t bytes);
};

} // namespace KestruneSupport
