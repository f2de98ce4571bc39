/*
 * Turns the metadata region at the head of a FLAC stream into a list of blocks and back, and does
 * the same for the payload of a Vorbis comment block. Parsing from memory and from a file share
 * one walk over the block headers and differ only in how bytes are fetched. The offset at which
 * the walk ends is where the audio starts. Block headers hold big-endian 24-bit lengths and the
 * comment payload little-endian 32-bit ones, so each format has its own length code.
 */
#include "KestruneCore/Services/Tagging/Writers/FLACMetadata.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include <cstring>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore {

namespace {

// Walks the block headers of a stream of `size` bytes; `readAt` fills `out` from an offset and
// returns false when fewer bytes are there.
FLACMetadata parseBlocks(std::uint64_t size,
                         const std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>& readAt) {
    std::uint8_t marker[4] = {};
    if (size < 4 || !readAt(0, marker, 4) || std::memcmp(marker, FLAC::magic.data(), 4) != 0)
        throw TagWriterError::parseFailure("flac", "missing fLaC magic");
    FLACMetadata out;
    std::uint64_t offset = 4;
    for (;;) {
        // Reached when the blocks run out exactly at the end of the stream with none flagged last.
        // The audio offset then equals the size, which FLACTagWriter takes to mean that there are
        // no audio frames.
        if (offset >= size) {
            out.audioOffset = offset;
            return out;
        }
        std::uint8_t header[4] = {};
        if (size - offset < 4 || !readAt(offset, header, 4))
            throw TagWriterError::parseFailure("flac", fmt::format("truncated block header at {}", offset));
        FLACMetadataBlock block;
        // The header bytes 84 00 01 02 give the last flag (0x80), type 4 and a length of 0x000102,
        // which is 258.
        block.isLast = (header[0] & 0x80) != 0;
        block.type = header[0] & 0x7F;
        const std::uint64_t length =
            std::uint64_t(header[1]) << 16 | std::uint64_t(header[2]) << 8 | header[3];
        // Tested before the payload is sized, so a length that runs past the end allocates
        // nothing. A block that ends exactly at the end of the stream passes.
        if (offset + 4 + length > size)
            throw TagWriterError::parseFailure(
                "flac", fmt::format("truncated block payload at {} (len={})", offset + 4, length));
        block.payload.resize(static_cast<std::size_t>(length));
        if (length > 0 && !readAt(offset + 4, block.payload.data(), block.payload.size()))
            throw TagWriterError::parseFailure(
                "flac", fmt::format("truncated block payload at {} (len={})", offset + 4, length));
        offset += 4 + length;
        const bool last = block.isLast;
        out.blocks.push_back(std::move(block));
        if (last) {
            out.audioOffset = offset;
            return out;
        }
    }
}

// Lowest byte first: 258 goes out as 02 01 00 00.
void appendLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    // Without this test the cast below would drop the high bits and write a length that does not
    // match the text.
    if (text.size() > 0xFFFFFFFFu)
        throw std::length_error("Vorbis comment text longer than 4 GiB");
    appendLE32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

// The pointer leads into `blocks`, so it holds only while that list is neither changed nor
// destroyed.
const FLACMetadataBlock* FLACMetadata::first(std::uint8_t type) const {
    for (const auto& b : blocks)
        if (b.type == type)
            return &b;
    return nullptr;
}

namespace FLAC {

FLACMetadata parse(std::span<const std::uint8_t> bytes) {
    return parseBlocks(bytes.size(), [&](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
        // The offset is compared first because the unsigned subtraction would wrap if it lay
        // beyond the end.
        if (offset > bytes.size() || bytes.size() - offset < count)
            return false;
        std::memcpy(out, bytes.data() + offset, count);
        return true;
    });
}

FLACMetadata read(const KestruneSupport::ReadOnlyFile& file) {
    return parseBlocks(file.size(), [&](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
        return file.readAt(offset, out, count);
    });
}

// The blocks' own isLast values are ignored and the flag is worked out from the position, so
// callers may insert, append or reorder blocks without keeping it up to date. An empty list gives
// no bytes.
std::vector<std::uint8_t> serialize(const std::vector<FLACMetadataBlock>& blocks) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto& b = blocks[i];
        if (b.payload.size() > FLACMetadataBlock::maximumPayloadSize)
            throw std::length_error(fmt::format("FLAC metadata block of {} bytes", b.payload.size()));
        const bool last = i + 1 == blocks.size();
        const auto n = static_cast<std::uint32_t>(b.payload.size());
        out.push_back(static_cast<std::uint8_t>((b.type & 0x7F) | (last ? 0x80 : 0)));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), b.payload.begin(), b.payload.end());
    }
    return out;
}

} // namespace FLAC

VorbisCommentBlock VorbisCommentBlock::parse(std::span<const std::uint8_t> data) {
    std::size_t cursor = 0;
    const auto readLength = [&]() -> std::uint32_t {
        // The cursor moves only past bytes found to be there, so it never exceeds the size and
        // this subtraction cannot wrap.
        if (data.size() - cursor < 4)
            throw TagWriterError::parseFailure("vorbis", fmt::format("truncated at offset {}", cursor));
        std::uint32_t v = 0;
        // Runs from the highest byte down to the lowest: 02 01 00 00 is read as 258.
        for (int i = 3; i >= 0; --i)
            v = v << 8 | data[cursor + static_cast<std::size_t>(i)];
        cursor += 4;
        return v;
    };
    const auto readText = [&]() {
        const std::uint32_t n = readLength();
        if (data.size() - cursor < n)
            throw TagWriterError::parseFailure(
                "vorbis", fmt::format("truncated string of {} bytes at offset {}", n, cursor));
        std::string text(reinterpret_cast<const char*>(data.data() + cursor), n);
        cursor += n;
        return text;
    };
    VorbisCommentBlock block;
    block.vendor = readText();
    // The announced count reserves nothing: every comment must be there before it is kept.
    for (std::uint32_t count = readLength(); count > 0; --count)
        block.comments.push_back(readText());
    return block;
}

std::vector<std::uint8_t> VorbisCommentBlock::serialize() const {
    std::vector<std::uint8_t> out;
    appendText(out, vendor);
    if (comments.size() > 0xFFFFFFFFu)
        throw std::length_error("more than 2^32 Vorbis comments");
    // The count stands between the vendor and the first comment, the order in which parse reads
    // them back.
    appendLE32(out, static_cast<std::uint32_t>(comments.size()));
    for (const auto& c : comments)
        appendText(out, c);
    return out;
}

} // namespace KestruneCore
