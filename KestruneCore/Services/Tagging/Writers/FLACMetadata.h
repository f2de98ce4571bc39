#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "KestruneSupport/ReadOnlyFile.h"

namespace KestruneCore {

// One metadata block of a FLAC stream: its header's last-block flag and type, and its payload.
struct FLACMetadataBlock {
    static constexpr std::uint8_t padding = 1;
    static constexpr std::uint8_t vorbisComment = 4;
    // The 24-bit length field's limit.
    static constexpr std::size_t maximumPayloadSize = 0xFFFFFF;

    bool isLast = false;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const FLACMetadataBlock&) const = default;
};

// The metadata region of a FLAC file: its blocks in file order and where the audio frames start.
struct FLACMetadata {
    std::vector<FLACMetadataBlock> blocks;
    std::uint64_t audioOffset = 0;

    // The first block of a type, or nullptr.
    const FLACMetadataBlock* first(std::uint8_t type) const;
};

// The block list of a FLAC stream. Failures are TagWriterError::parseFailure with format "flac".
namespace FLAC {

inline constexpr std::array<std::uint8_t, 4> magic = {'f', 'L', 'a', 'C'};

// The blocks of a whole file held in memory; reading stops after the block flagged last.
FLACMetadata parse(std::span<const std::uint8_t> bytes);
// The same from a file, reading the metadata region only, never the audio frames.
FLACMetadata read(const KestruneSupport::ReadOnlyFile& file);
// The blocks as bytes (without the marker); the last flag is set on the final block only. A
// payload longer than the length field can hold is a caller's error (std::length_error).
std::vector<std::uint8_t> serialize(const std::vector<FLACMetadataBlock>& blocks);

} // namespace FLAC

// The payload of a VORBIS_COMMENT block (little-endian lengths, no framing bit). Comments are
// kept as the bytes they are, so that a rewrite keeps every one it does not change exactly;
// failures are TagWriterError::parseFailure with format "vorbis".
struct VorbisCommentBlock {
    std::string vendor;
    std::vector<std::string> comments;

    static VorbisCommentBlock parse(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> serialize() const;

    bool operator==(const VorbisCommentBlock&) const = default;
};

} // namespace KestruneCore
