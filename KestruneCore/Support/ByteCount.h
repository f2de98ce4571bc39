#pragma once

#include <cstdint>
#include <string>

namespace KestruneCore {

// Byte counts as file managers show them: decimal units (1 KB = 1000 bytes), kilobytes
// without decimals, megabytes with one, larger units with two, trailing zeros dropped,
// and "Zero KB" for nothing. Lives in the support layer so that the drive rules and the
// format helper, which link nothing else, word sizes the way the window does.
std::string byteCountFileStyle(std::int64_t bytes);

} // namespace KestruneCore
