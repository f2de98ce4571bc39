/*
 * Turns a signed byte count into a short label. Zero and magnitudes below 1000 are handled first;
 * the rest is divided by 1000 until the rounded value fits its unit, then printed with that unit's
 * decimals and trimmed.
 */
#include "KestruneSupport/ByteCountFormatter.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace KestruneSupport {

namespace {

std::string trimZeros(std::string text) {
    // Without a decimal point the zeros are significant: "100" must not become "1".
    if (text.find('.') == std::string::npos)
        return text;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

std::string ByteCountFormatter::fileStyle(std::int64_t bytes) {
    if (bytes == 0)
        return "Zero KB";
    const bool negative = bytes < 0;
    // Work on the magnitude as a double so that INT64_MIN has no overflow.
    double magnitude = negative ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    const char* sign = negative ? "-" : "";
    if (magnitude < 1000.0) {
        const auto n = static_cast<long long>(magnitude);
        return fmt::format("{}{} {}", sign, n, n == 1 ? "byte" : "bytes");
    }
    static constexpr std::array<const char*, 8> units{"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    // Runs parallel to units: both arrays are read with the same index, so they must change
    // together.
    static constexpr std::array<int, 8> decimals{0, 1, 2, 2, 2, 2, 2, 2};
    std::size_t unit = 0;
    double value = magnitude / 1000.0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        const double rounded = std::round(value * scale) / scale;
        // The rounded value decides, not the raw one: 999600 bytes is 999.6 KB, which rounds to
        // 1000, so it moves on to 0.9996 MB and prints as "1 MB". The last unit has no successor
        // and keeps values of 1000 and above.
        if (rounded >= 1000.0 && unit + 1 < units.size()) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        std::string number = trimZeros(fmt::format("{:.{}f}", rounded, decimals[unit]));
        return fmt::format("{}{} {}", sign, number, units[unit]);
    }
}

} // namespace KestruneSupport
