/*
 * Measures tags by their headers and footers to find how much of a file is audio. id3v2TagSize()
 * does the arithmetic on bytes in memory, and both file functions use it. audioDataSize() starts
 * from the file size and subtracts the tags it finds, working inwards from the end for the
 * trailing ones.
 */
#include "KestruneCore/Services/Probe/ID3Helpers.h"

#include "KestruneSupport/ReadOnlyFile.h"

#include <array>
#include <cstring>

namespace KestruneCore::ID3Helpers {

namespace {

// Each byte is widened to unsigned before its shift, as shifting a promoted int by 24 could reach
// the sign bit. Bytes 20 01 00 00 (hex) give 288.
std::uint32_t littleEndian32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

} // namespace

std::int64_t id3v2TagSize(const std::uint8_t* bytes, std::size_t count) {
    if (count < 10 || std::memcmp(bytes, "ID3", 3) != 0)
        return 0;
    // Each size byte carries 7 bits; a set top bit (written by some old taggers) is dropped, as
    // established readers do, rather than taking the whole tag for audio.
    std::int64_t body = 0;
    // Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so the tag takes 267 bytes, or 277 with a
    // footer.
    for (int i = 6; i < 10; ++i)
        body = body << 7 | (bytes[i] & 0x7F);
    const bool footer = (bytes[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

std::optional<std::int64_t> id3v2Size(const std::filesystem::path& url) {
    std::optional<KestruneSupport::ReadOnlyFile> file;
    try {
        file.emplace(url);
    } catch (const KestruneSupport::FileOpError&) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 10> head{};
    if (file->readAt(0, head) != head.size())
        return std::nullopt;
    const std::int64_t size = id3v2TagSize(head.data(), head.size());
    // A recognised tag measures at least 10 bytes, so 0 can only mean that there is none.
    return size > 0 ? std::optional(size) : std::nullopt;
}

std::optional<std::int64_t> audioDataSize(const std::filesystem::path& url) {
    std::optional<KestruneSupport::ReadOnlyFile> opened;
    try {
        opened.emplace(url);
    } catch (const KestruneSupport::FileOpError&) {
        return std::nullopt;
    }
    const KestruneSupport::ReadOnlyFile& file = *opened;
    const std::int64_t size = file.size();
    if (size <= 0)
        return std::nullopt;
    std::int64_t payload = size;

    // True only when all of `out` was filled.
    auto readAt = [&file](std::int64_t offset, std::span<std::uint8_t> out) {
        return file.readAt(offset, out) == out.size();
    };
    std::array<std::uint8_t, 10> head{};
    if (readAt(0, head))
        payload -= id3v2TagSize(head.data(), head.size());

    // Marks where the remaining data stops, apart from `payload`: the APE footer is looked for
    // right before an ID3v1 tag, or at the file's end without one.
    std::int64_t end = size;
    std::array<std::uint8_t, 3> v1{};
    // The size test keeps the offset from going negative in files shorter than 128 bytes.
    if (size >= 128 && readAt(size - 128, v1) && std::memcmp(v1.data(), "TAG", 3) == 0) {
        payload -= 128;
        end -= 128;
    }

    // APEv2/APEv1 footer: "APETAGEX", version, tag size (items + footer), item count, flags.
    std::array<std::uint8_t, 32> ape{};
    if (end >= 32 && readAt(end - 32, ape) && std::memcmp(ape.data(), "APETAGEX", 8) == 0) {
        const std::int64_t tagSize = littleEndian32(ape.data() + 12);
        const std::uint32_t flags = littleEndian32(ape.data() + 20);
        const bool hasHeader = (flags & 0x80000000u) != 0;
        // The stored size leaves out the header, so that adds 32 when flagged. A 10000-byte file
        // with a 267-byte ID3v2 tag, an ID3v1 tag and an APE size of 200 plus header keeps 10000 -
        // 267 - 128 - 232 = 9373.
        payload -= tagSize + (hasHeader ? 32 : 0);
    }
    // Tag sizes are taken from the file unchecked against its length, so their sum can exceed it;
    // the result then becomes 0.
    return payload < 0 ? 0 : payload;
}

} // namespace KestruneCore::ID3Helpers
