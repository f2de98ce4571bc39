#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"

namespace KestruneCore {

// Judges a WAV file's RIFF/WAVE header (its first bytes, up to 8192) the way player firmware
// reads it: the first failing test names the finding; every read stays inside the bytes given.
class WAVChunkLinter {
public:
    std::vector<CompatibilityIssue> check(std::span<const std::uint8_t> headerBytes,
                                          const std::filesystem::path& fileURL) const;

    // Offset of the "fmt " chunk among the chunks after the 12-byte header, or nullopt.
    static std::optional<std::size_t> findFmtChunkOffset(std::span<const std::uint8_t> bytes);
};

} // namespace KestruneCore
