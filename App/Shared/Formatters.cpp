#include "App/Shared/Formatters.h"

#include <cmath>

#include <fmt/format.h>

#include "KestruneCore/Support/ByteCountFormatter.h"

namespace Formatters {

std::string duration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0))
        return kMissing;
    const double rounded = std::round(*seconds); // halves away from zero
    // Beyond this the whole seconds no longer fit a signed 64-bit count.
    if (rounded >= 9.2e18)
        return kMissing;
    const auto s = static_cast<long long>(rounded);
    const long long m = (s % 3600) / 60;
    if (s < 3600)
        return fmt::format("{}:{:02}", m, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, m, s % 60);
}

std::string sampleRate(std::optional<std::int64_t> hertz) {
    if (!hertz)
        return kMissing;
    const double k = static_cast<double>(*hertz) / 1000.0;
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
    return KestruneCore::ByteCountFormatter::fileStyle(bytes);
}

} // namespace Formatters
