/*
 * Reads the tag size from a file's first 10 bytes and reports a deal-breaker if the file is
 * shorter than that; data that is too short or lacks the "ID3" mark yields no finding.
 */
#include "KestruneCore/Services/USB/Jobs/ID3Linter.h"

#include <fmt/format.h>

namespace KestruneCore {

std::vector<CompatibilityIssue> ID3Linter::check(std::span<const std::uint8_t> b, std::int64_t fileSize,
                                                 const std::filesystem::path& fileURL) const {
    if (b.size() < 10 || b[0] != 'I' || b[1] != 'D' || b[2] != '3')
        return {};
    // Synchsafe: seven bits per byte, most significant first; the tag header adds 10.
    const std::int64_t total =
        ((b[6] & 0x7F) << 21 | (b[7] & 0x7F) << 14 | (b[8] & 0x7F) << 7 | (b[9] & 0x7F)) + std::int64_t{10};
    // Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so total is 267: a file of 267 bytes passes,
    // one of 266 is reported.
    if (fileSize >= total)
        return {};
    return {CompatibilityIssue{
        KestruneSupport::UUID::random(), fileURL, IssueKinds::TaglibID3Bug{}, Severity::dealBreaker,
        SuggestedFix::of(SuggestedFix::Case::excludeFromExport),
        fmt::format(
            "ID3v2 tag declares {} bytes but file is {} bytes. Pioneer's parser rejects this and the track "
            "will not load.",
            total, fileSize)}};
}

} // namespace KestruneCore
