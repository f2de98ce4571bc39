/*
 * Builds the four format presets as function-local statics, so each is constructed on the first
 * call of its function and then handed out by reference. all() collects copies of them, and the
 * hash at the end folds the fields in the order the struct declares them. A field added to the
 * struct joins the defaulted equality by itself, but reaches the hash only through a new mix line
 * here.
 */
#include "KestruneCore/Models/USB/FormatPreset.h"

namespace KestruneCore {

namespace {
// Both limits are whole binary gigabytes: a stick sold as 32 GB passes the legacy limit.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
} // namespace

const FormatPreset& FormatPreset::pioneerModern() {
    static const FormatPreset preset{
        "pioneer-modern",
        "CDJ-3000 / XDJ-AZ / current Pioneer",
        "exFAT, MBR, 32 KB clusters. Works on CDJ-3000, XDJ-AZ, Opus-Quad, XDJ-XZ (fw \u2265 1.23), XDJ-RX3 "
        "(fw \u2265 1.11).",
        FilesystemArg::exfat,
        PartitionScheme::mbr,
        0,
        std::nullopt,
        std::nullopt};
    return preset;
}

const FormatPreset& FormatPreset::pioneerMixed() {
    // The last two initialisers are the hard limit and then the warning limit. They share a type,
    // so swapping them compiles and turns a warning into a refusal. Here only the warning is set:
    // 256 * 2^30 = 274,877,906,944 bytes.
    static const FormatPreset preset{"pioneer-mixed",
                                     "Mixed Pioneer (incl. CDJ-2000NXS2 or older)",
                                     "FAT32, MBR. The safe-everywhere choice if your gig setup might include "
                                     "CDJ-2000NXS2 or older Pioneers.",
                                     FilesystemArg::fat32,
                                     PartitionScheme::mbr,
                                     0,
                                     std::nullopt,
                                     256 * kGiB};
    return preset;
}

const FormatPreset& FormatPreset::denonPrime() {
    static const FormatPreset preset{"denon-prime",
                                     "Denon Prime / SC Live",
                                     "exFAT, MBR. Works on Prime 4 / 2 / Go / 4+, SC Live 2/4, SC6000.",
                                     FilesystemArg::exfat,
                                     PartitionScheme::mbr,
                                     0,
                                     std::nullopt,
                                     std::nullopt};
    return preset;
}

const FormatPreset& FormatPreset::pioneerLegacyCDJ1000() {
    // The opposite of the mixed preset: the hard limit is set, to 32 * 2^30 = 34,359,738,368
    // bytes, and there is no warning limit.
    static const FormatPreset preset{
        "pioneer-legacy-cdj1000",
        "Legacy CDJ-1000MK3 (deep-legacy)",
        "FAT32, MBR. Forces drive \u2264 32 GB \u2014 2007-era firmware has trouble above.",
        FilesystemArg::fat32,
        PartitionScheme::mbr,
        0,
        32 * kGiB,
        std::nullopt};
    return preset;
}

std::vector<FormatPreset> FormatPreset::all() {
    // The vector holds copies, so a caller may change its elements without touching the shared
    // statics.
    return {pioneerModern(), pioneerMixed(), denonPrime(), pioneerLegacyCDJ1000()};
}

} // namespace KestruneCore

std::size_t
std::hash<KestruneCore::FormatPreset>::operator()(const KestruneCore::FormatPreset& p) const noexcept {
    std::size_t h = 14695981039346656037ULL;
    // Xor comes before the multiplication, so the result depends on the order of the calls below.
    // The unsigned product wraps around on overflow, which is well defined.
    auto mix = [&h](std::size_t v) { h = (h ^ v) * 1099511628211ULL; };
    auto mixOptional = [&](const std::optional<std::int64_t>& v) {
        // Presence is mixed in before the value: an absent limit contributes 0 then 0, a present
        // limit of zero bytes contributes 1 first, so the two are told apart.
        mix(v.has_value());
        mix(std::hash<std::int64_t>{}(v.value_or(0)));
    };
    mix(std::hash<std::string>{}(p.id));
    mix(std::hash<std::string>{}(p.displayName));
    mix(std::hash<std::string>{}(p.description));
    mix(static_cast<std::size_t>(p.targetFilesystem));
    mix(static_cast<std::size_t>(p.targetPartitionScheme));
    mix(std::hash<std::int64_t>{}(p.defaultClusterSizeBytes));
    mixOptional(p.maxDriveCapacityBytes);
    mixOptional(p.warnAbove);
    return h;
}
