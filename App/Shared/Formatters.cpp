/*
 * Turns numbers into short display texts, with no state kept between calls. An absent optional
 * gives the shared dash, as does a duration or loudness that is not finite; a relative date that
 * is not finite reads "now" instead.
 */
#include "App/Shared/Formatters.h"

#include <cmath>

#include <fmt/format.h>

#include "KestruneSupport/ByteCountFormatter.h"

namespace Formatters {

std::string duration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0))
        return kMissing;
    // Rounding comes before the split into units, so 59.6 reads "1:00" and not "0:60", and 3599.5
    // moves on to "1:00:00".
    const double rounded = std::round(*seconds); // halves away from zero
    // Beyond this the whole seconds no longer fit a signed 64-bit count.
    if (rounded >= 9.2e18)
        return kMissing;
    const auto s = static_cast<long long>(rounded);
    // Minutes within the hour: 3725 seconds leave 125 after the hour, which gives 2 minutes and
    // "1:02:05".
    const long long m = (s % 3600) / 60;
    if (s < 3600)
        return fmt::format("{}:{:02}", m, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, m, s % 60);
}

std::string sampleRate(std::optional<std::int64_t> hertz) {
    if (!hertz)
        return kMissing;
    const double k = static_cast<double>(*hertz) / 1000.0;
    // Whole kilohertz drop the decimal: 48000 gives "48 kHz", while 44100 gives "44.1 kHz".
    if (k == std::trunc(k))
        return fmt::format("{} kHz", static_cast<long long>(k));
    return fmt::format("{:.1f} kHz", k);
}

std::string bitrate(std::optional<std::int64_t> kbps) {
    if (!kbps)
        return kMissing;
    return fmt::format("{} kbps", *kbps);
}

std::string bitDepth(std::optional<std::int64_t> bits) {
    if (!bits)
        return kMissing;
    return fmt::format("{}-bit", *bits);
}

std::string loudness(std::optional<double> lufs) {
    if (!lufs || !std::isfinite(*lufs))
        return kMissing;
    return fmt::format("{:.1f} LUFS", *lufs);
}

std::string fileSize(std::int64_t bytes) {
    return KestruneSupport::ByteCountFormatter::fileStyle(bytes);
}

std::string relativeDate(double secondsFromNow) {
    if (!std::isfinite(secondsFromNow) || std::fabs(secondsFromNow) < 1)
        return "now";
    const double s = std::fabs(secondsFromNow);
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    // Must stay ordered from largest to smallest, since the loop takes the first unit that fits.
    // Months count as 30 days and years as 365, so 364 days read as 12 months.
    static constexpr Unit kUnits[] = {
        {365.0 * 86400, "yr.", "yr."}, {30.0 * 86400, "mo.", "mo."}, {7.0 * 86400, "wk.", "wk."},
        {86400, "day", "days"},        {3600, "hr.", "hr."},         {60, "min.", "min."},
        {1, "sec.", "sec."},
    };
    for (const Unit& u : kUnits) {
        if (s < u.seconds)
            continue;
        // Rounds down to whole units: 47 hours in the past is 1.96 days and reads "1 day ago". The
        // sign only chooses between "ago" and "in".
        const auto n = static_cast<long long>(std::floor(s / u.seconds));
        const char* name = n == 1 ? u.one : u.many;
        return secondsFromNow < 0 ? fmt::format("{} {} ago", n, name) : fmt::format("in {} {}", n, name);
    }
    return "now";
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

} // namespace Formatters
