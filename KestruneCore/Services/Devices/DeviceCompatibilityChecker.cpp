/*
 * Compares a track's codec, sample rate, bit depth and container with what a player profile
 * accepts and gathers a reason for each mismatch. The container test goes from path to extension
 * to expected kind, then sets that against the probed kind. Merging over several profiles runs the
 * single-profile test for each and pools the reasons in a set. No state is kept between calls.
 */
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"

#include <algorithm>
#include <set>

namespace KestruneCore {

ContainerKind DeviceCompatibilityChecker::expectedContainer(std::string_view ext) {
    if (ext == "mp3")
        return ContainerKind::mp3;
    if (ext == "m4a" || ext == "m4p" || ext == "m4b" || ext == "mp4")
        return ContainerKind::mp4;
    if (ext == "wav" || ext == "wave")
        return ContainerKind::wav;
    if (ext == "aif" || ext == "aiff" || ext == "aifc")
        return ContainerKind::aiff;
    if (ext == "flac")
        return ContainerKind::flac;
    if (ext == "ogg" || ext == "opus")
        return ContainerKind::ogg;
    return ContainerKind::unknown;
}

// Trailing slashes go first, so "/music/A.MP3/" still yields "mp3". A name that ends in its dot,
// such as "song.", yields an empty string, which expectedContainer maps to unknown.
std::string DeviceCompatibilityChecker::lowercasedExtension(std::string_view path) {
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    const auto dot = name.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string ext(name.substr(dot + 1));
    // Only ASCII letters change, whatever the locale: 'M' (77) becomes 'm' (109). Taking the byte
    // as unsigned char keeps UTF-8 bytes above 127 out of the range test.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return ext;
}

Compatibility DeviceCompatibilityChecker::check(const Input& track, std::optional<ContainerKind> probed,
                                                const DeviceProfile& profile) {
    // Without a codec the result holds this one reason and the other tests are skipped; the
    // dereferences of track.codec below rely on this return.
    if (!track.codec)
        return Compatibility{false, {IncompatReason::unparseable()}};
    std::vector<IncompatReason> reasons;
    if (!profile.codecs.contains(*track.codec))
        reasons.push_back(IncompatReason::codecUnsupported(*track.codec));
    // An unknown rate or depth is not held against the track; only a known value outside the
    // profile's set adds a reason.
    if (track.sampleRate && !profile.sampleRates.contains(*track.sampleRate))
        reasons.push_back(IncompatReason::sampleRateUnsupported(*track.sampleRate));
    if (track.bitDepth && !profile.bitDepths.contains(*track.bitDepth))
        reasons.push_back(IncompatReason::bitDepthUnsupported(*track.bitDepth, *track.bitDepth == 32));
    if (probed) {
        const std::string ext = lowercasedExtension(track.absolutePath);
        const ContainerKind expected = expectedContainer(ext);
        // Both kinds must be known before they can disagree. A file "a.mp3" probed as mp4 gives a
        // mismatch, while "a.xyz" gives none whatever the probe found.
        if (*probed != ContainerKind::unknown && expected != ContainerKind::unknown && *probed != expected)
            reasons.push_back(IncompatReason::containerMismatch(*probed, ext));
    }
    const bool ok = reasons.empty();
    return Compatibility{ok, std::move(reasons)};
}

Compatibility DeviceCompatibilityChecker::checkAny(const Input& track, std::optional<ContainerKind> probed,
                                                   const std::vector<DeviceProfile>& profiles) {
    // With no profiles the loop never runs, so the track passes with no reasons.
    bool ok = true;
    // The set drops reasons that several profiles share and orders the rest by IncompatReason's
    // own ordering, not by the order check adds them.
    std::set<IncompatReason> reasons;
    for (const auto& profile : profiles) {
        Compatibility one = check(track, probed, profile);
        if (!one.ok) {
            ok = false;
            reasons.insert(one.reasons.begin(), one.reasons.end());
        }
    }
    return Compatibility{ok, std::vector<IncompatReason>(reasons.begin(), reasons.end())};
}

} // namespace KestruneCore
