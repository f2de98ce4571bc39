/*
 * Formats the player's times, zoom factors and tempos as short texts.
 */
#include "App/Player/PlayerFormat.h"

#include <cmath>
#include <fmt/format.h>

namespace PlayerFormat {

QString time(double seconds) {
    // Checked before the cast, which is undefined for values that are not finite. Below, 59.6
    // gives "1:00" and 3725 gives "62:05".
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("0:00");
    const auto s = static_cast<long long>(std::round(seconds));
    return QString::fromStdString(fmt::format("{}:{:02d}", s / 60, s % 60));
}

QString zoom(double zoom) {
    if (zoom < 1.05)
        return QStringLiteral("1\u00d7");
    return QString::fromStdString(fmt::format("{:.0f}\u00d7", zoom));
}

QString bpm(double bpm) {
    return QString::fromStdString(fmt::format("{:.1f}", bpm));
}

} // namespace PlayerFormat
