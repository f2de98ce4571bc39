/*
 * Recognises a container by comparing signature bytes at fixed offsets. The path overload reads
 * the start of the file, hands just the bytes it got to the span overload, and then checks whether
 * an ID3 tag hides raw ADTS audio.
 */
#include "KestruneCore/Services/Probe/ContainerProber.h"

#include "KestruneCore/Services/Probe/ID3Helpers.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <array>
#include <cstring>
#include <optional>

namespace KestruneCore::ContainerProber {

namespace {

// The length test comes first, so a signature reaching past the end is simply no match.
bool startsWith(std::span<const std::uint8_t> bytes, std::size_t offset, const char* text) {
    const std::size_t n = std::strlen(text);
    return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, text, n) == 0;
}

} // namespace

// FF F1 passes because F1 & 06 is 0; FF FB fails because FB & 06 is 2, a layer value MPEG audio
// uses.
bool isADTSHeader(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0 && (bytes[1] & 0x06) == 0;
}

ProbedContainer probe(std::span<const std::uint8_t> b) {
    // Twelve bytes cover the furthest signature below, four characters at offset 8.
    if (b.size() < 12)
        return {};
    // MPEG audio frame sync; layer bits 00 are reserved in MPEG audio and mean ADTS AAC.
    if (b[0] == 0xFF && b[1] >= 0xE0 && (b[1] & 0x06) != 0)
        return {ContainerKind::mp3};
    if (startsWith(b, 0, "ID3"))
        return {ContainerKind::mp3};
    if (startsWith(b, 4, "ftyp"))
        return {ContainerKind::mp4};
    if (startsWith(b, 0, "FORM") && (startsWith(b, 8, "AIFF") || startsWith(b, 8, "AIFC")))
        return {ContainerKind::aiff};
    if (startsWith(b, 0, "OggS"))
        return {ContainerKind::ogg};
    if (startsWith(b, 0, "RIFF") && startsWith(b, 8, "WAVE"))
        return {ContainerKind::wav};
    if (startsWith(b, 0, "fLaC"))
        return {ContainerKind::flac};
    return {};
}

ProbedContainer probe(const std::filesystem::path& url) {
    std::optional<KestruneSupport::ReadOnlyFile> file;
    try {
        file.emplace(url);
    } catch (const KestruneSupport::FileOpError&) {
        return {};
    }
    const int fd = file->fd();
    std::array<std::uint8_t, 128> head{};
    const std::size_t got = KestruneSupport::preadFully(fd, 0, head);
    // The span ends at `got`, so the zero filling behind a short read is not classified.
    ProbedContainer result = probe(std::span<const std::uint8_t>(head.data(), got));
    if (result.kind == ContainerKind::mp3 &&
        startsWith(std::span<const std::uint8_t>(head.data(), got), 0, "ID3")) {
        // Tagged raw AAC exists in the wild; look at what the tag is in front of.
        const std::int64_t tag = ID3Helpers::id3v2TagSize(head.data(), got);
        std::array<std::uint8_t, 2> after{};
        // If the tag's stated size leads past the end of the file, the two bytes cannot be read
        // and the result stays mp3.
        if (tag > 0 && KestruneSupport::preadFully(fd, tag, after) == after.size() && isADTSHeader(after))
            result = {};
    }
    return result;
}

} // namespace KestruneCore::ContainerProber
