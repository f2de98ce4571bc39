#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/DeviceProfile.h"
#include "KestruneCore/Models/IncompatReason.h"
#include "KestruneCore/Models/Track.h"

namespace KestruneCore {

// Decides from what is already known about a track (codec, rate, depth, file name and the
// sniffed container) whether a player can play it, and lists every reason when not.
class DeviceCompatibilityChecker {
public:
    // The facts of a track the check reads.
    struct Input {
        std::optional<AudioCodec> codec;
        std::optional<std::int64_t> sampleRate;
        std::optional<std::int64_t> bitDepth;
        std::string absolutePath;
    };

    static Input input(const Track& track) {
        return Input{track.codec, track.sampleRate, track.bitDepth, track.fingerprint.absolutePath};
    }

    static Compatibility check(const Track& track, std::optional<ContainerKind> probedContainer,
                               const DeviceProfile& profile) {
        return check(input(track), probedContainer, profile);
    }
    static Compatibility check(const Track& track, std::optional<ContainerKind> probedContainer,
                               const std::vector<DeviceProfile>& againstAny) {
        return checkAny(input(track), probedContainer, againstAny);
    }

    // Reasons in the order codec, sample rate, bit depth, container.
    static Compatibility check(const Input& track, std::optional<ContainerKind> probedContainer,
                               const DeviceProfile& profile);
    // ok only when every profile accepts the track; each distinct reason listed once.
    static Compatibility checkAny(const Input& track, std::optional<ContainerKind> probedContainer,
                                  const std::vector<DeviceProfile>& profiles);

    // The container an extension (lower-cased, without the dot) names; unknown for others.
    static ContainerKind expectedContainer(std::string_view extension);
    // The lower-cased text after the last dot of the file name; empty when there is none.
    static std::string lowercasedExtension(std::string_view absolutePath);
};

} // namespace KestruneCore
