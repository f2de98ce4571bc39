#pragma once

#include <string>

#include <fmt/format.h>

namespace KestruneSupport {

// Locale-free renderings ("%.1f" style) with a full stop as the decimal separator.
std::string formatFixed(double value, int decimals);
// Shortest text that reads back to the same double ("1.5", "128", "0.1").
std::string formatShortest(double value);

} // namespace KestruneSupport
