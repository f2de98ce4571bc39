#pragma once

#include <cstdint>
#include <optional>

#include "KestruneCore/Models/AudioCodec.h"

namespace KestruneCore {

// What a conversion writes. An absent rate or channel count keeps the source's; an absent depth
// is the converter's default (16 bits). A codec (always aac) and a bit rate are set only for the
// lossy plan; otherwise the container decides the encoding.
struct ConversionPlan {
    ContainerKind targetContainer = ContainerKind::unknown;
    std::optional<std::int64_t> targetSampleRate{};
    std::optional<std::int64_t> targetBitDepth{};
    std::optional<std::int64_t> targetChannelCount{};
    std::optional<AudioCodec> targetCodec{};
    std::optional<std::int64_t> targetBitrate{};

    bool operator==(const ConversionPlan&) const = default;
};

} // namespace KestruneCore
