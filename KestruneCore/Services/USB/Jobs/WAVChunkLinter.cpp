/*
 * Checks the start of a WAV file for header defects and reports at most one, as a deal-breaker
 * issue; an empty list means that nothing was found. `check` locates the fmt chunk by walking the
 * chunk list, then tests its size and, for the extensible format only, its extension. Each length
 * test comes before the reads that depend on it, because the little-endian helpers do no bounds
 * checks.
 */
#include "KestruneCore/Services/USB/Jobs/WAVChunkLinter.h"

#include <cstring>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

std::uint16_t readUInt16LE(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t readUInt32LE(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool hasTag(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

std::vector<CompatibilityIssue> malformed(const std::filesystem::path& fileURL, std::string reason) {
    return {CompatibilityIssue{KestruneSupport::UUID::random(), fileURL,
                               IssueKinds::MalformedWAVChunk{std::move(reason)}, Severity::dealBreaker,
                               SuggestedFix::of(SuggestedFix::Case::excludeFromExport),
                               "Pioneer firmware silently rejects WAV files with this header issue."}};
}

constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

} // namespace

std::optional<std::size_t> WAVChunkLinter::findFmtChunkOffset(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::size_t offset = 12;
    while (offset + 8 <= n) {
        if (hasTag(bytes, offset, "fmt "))
            return offset;
        const std::uint32_t size = readUInt32LE(bytes, offset + 4);
        // Stops at a chunk that cannot end inside the bytes given. This also keeps the 32-bit sum
        // below from wrapping on a huge size.
        if (size >= n)
            return std::nullopt;
        // Chunks are padded to even length: one at 12 with size 27 puts the next at 12 + 8 + 27 +
        // 1 = 48.
        offset += 8 + size + (size % 2);
    }
    return std::nullopt;
}

std::vector<CompatibilityIssue> WAVChunkLinter::check(std::span<const std::uint8_t> headerBytes,
                                                      const std::filesystem::path& fileURL) const {
    const std::size_t n = headerBytes.size();
    // 36 is the 12-byte RIFF header, an 8-byte chunk header and the 16-byte basic format.
    if (n < 36)
        return malformed(fileURL, "header shorter than 36 bytes");
    if (!hasTag(headerBytes, 0, "RIFF") || !hasTag(headerBytes, 8, "WAVE"))
        return malformed(fileURL, "missing RIFF/WAVE magic");
    const auto fmtOffset = findFmtChunkOffset(headerBytes);
    if (!fmtOffset)
        return malformed(fileURL, fmt::format("no fmt chunk in first {} bytes", n));
    const std::size_t f = *fmtOffset;
    if (n < f + 24)
        return malformed(fileURL, fmt::format("fmt chunk header truncated at offset {}", f));
    const std::uint32_t size = readUInt32LE(headerBytes, f + 4);
    if (size < 16)
        return malformed(fileURL, fmt::format("fmt chunk too small: {}", size));
    if (readUInt16LE(headerBytes, f + 8) != kWaveFormatExtensible)
        return {};
    // 40 is 16 basic bytes, the 2-byte cbSize and a 22-byte extension.
    if (size < 40)
        return malformed(fileURL, fmt::format("WAVE_FORMAT_EXTENSIBLE but fmt chunk size {} < 40", size));
    if (n < f + 26)
        return malformed(fileURL, "truncated WAV header \u2014 cbSize bytes missing");
    // cbSize follows the 8-byte chunk header and 16 format bytes, hence f + 24.
    const std::uint16_t cbSize = readUInt16LE(headerBytes, f + 24);
    if (cbSize < 22)
        return malformed(fileURL, fmt::format("WAVE_FORMAT_EXTENSIBLE cbSize={} (need \u226522)", cbSize));
    return {};
}

} // namespace KestruneCore
