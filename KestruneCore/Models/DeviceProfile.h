#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "KestruneCore/Models/AudioCodec.h"

namespace KestruneCore {

// The maker of a DJ player; `preset` marks vendor-neutral profiles.
enum class Vendor { pioneer, denon, numark, reloop, preset };

std::string toString(Vendor v);
std::optional<Vendor> vendorFromString(std::string_view raw);

// Which audio a DJ player (or a generic preset) can play. An empty set accepts nothing of
// that kind. A bit depth of 32 stands for 32-bit floating point.
struct DeviceProfile {
    std::string id;
    std::string displayName;
    Vendor vendor = Vendor::preset;
    std::set<std::int64_t> sampleRates;
    std::set<std::int64_t> bitDepths;
    std::set<AudioCodec> codecs;

    bool operator==(const DeviceProfile&) const = default;
};

} // namespace KestruneCore
