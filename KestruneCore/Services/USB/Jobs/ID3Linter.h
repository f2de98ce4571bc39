#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"

namespace KestruneCore {

// Finds an ID3v2 tag that declares more bytes than the file holds (the first 10 bytes and the
// file's size are all it needs).
class ID3Linter {
public:
    std::vector<CompatibilityIssue> check(std::span<const std::uint8_t> headerBytes, std::int64_t fileSize,
                                          const std::filesystem::path& fileURL) const;
};

} // namespace KestruneCore
