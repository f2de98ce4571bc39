#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "KestruneCore/Models/AudioCodec.h"

namespace KestruneCore {

// Why a track cannot be played on a device. Cases in this order: container mismatch,
// codec, sample rate, bit depth, DRM, unreadable.
struct IncompatReason {
    enum class Kind {
        containerMismatch,
        codecUnsupported,
        sampleRateUnsupported,
        bitDepthUnsupported,
        drmLocked,
        unparseable
    };

    Kind kind = Kind::unparseable;
    // containerMismatch: the sniffed container and the file's lower-cased extension.
    ContainerKind actualContainer = ContainerKind::unknown;
    std::string claimedExtension;
    // codecUnsupported
    AudioCodec codec = AudioCodec::unknown;
    // sampleRateUnsupported (hertz) or bitDepthUnsupported (bits)
    std::int64_t value = 0;
    // bitDepthUnsupported: true exactly when the depth is 32.
    bool isFloat = false;

    static IncompatReason containerMismatch(ContainerKind actual, std::string claimedExtension);
    static IncompatReason codecUnsupported(AudioCodec codec);
    static IncompatReason sampleRateUnsupported(std::int64_t hertz);
    static IncompatReason bitDepthUnsupported(std::int64_t bits, bool isFloat);
    static IncompatReason drmLocked();
    static IncompatReason unparseable();

    bool operator==(const IncompatReason&) const = default;
    auto operator<=>(const IncompatReason&) const = default;
};

// A track's fitness for one or more devices: ok exactly when there is no reason.
struct Compatibility {
    bool ok = true;
    std::vector<IncompatReason> reasons;

    static const Compatibility& compatible();

    bool operator==(const Compatibility&) const = default;
};

} // namespace KestruneCore
