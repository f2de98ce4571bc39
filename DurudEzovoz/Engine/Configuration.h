#pragma once

#include <cstdint>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"

namespace DurudEzovoz {

struct Configuration {
    ID3Version id3Version = ID3Version::v2_3;
    bool validateBeforeWriting = true;
    bool preserveUnknownData = true;
    // Kept for callers that set it; the ID3 writer pads a growing tag with its own 2048 bytes.
    std::int64_t id3PaddingSize = 2048;

    static const Configuration& defaultConfiguration();
    bool operator==(const Configuration&) const = default;
};

} // namespace DurudEzovoz
