#pragma once

#include <optional>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Streaming/BinaryReader.h"

namespace DurudEzovoz {

// Decodes one ID3v2.3 or 2.4 frame. Chapter and table-of-contents frames nest at most
// kMaxNestingDepth levels deep; deeper nesting is an invalid frame.
class ID3FrameParser {
public:
    static constexpr int kMaxNestingDepth = 64;

    // `allocationLimit` caps what one decompressed frame may take (the reader passes the file size);
    // `tagUnsynchronised` is the 2.4 tag-level flag, which marks every frame as unsynchronised.
    explicit ID3FrameParser(ID3Version version, std::uint64_t allocationLimit = 0x0FFFFFFF,
                            bool tagUnsynchronised = false)
        : version_(version), allocationLimit_(allocationLimit), tagUnsynchronised_(tagUnsynchronised) {}
    ID3Version version() const { return version_; }

    // Returns no frame at padding, at the end of the data or at bytes that form no frame header.
    // Throws ID3Error or BinaryReaderError for a damaged frame.
    std::optional<ID3Frame> parseFrame(BinaryReader& reader) const { return parseFrame(reader, 0); }

private:
    std::optional<ID3Frame> parseFrame(BinaryReader& reader, int depth) const;
    ID3Frame parseFrameContent(const std::string& id, ByteView data, int depth) const;
    std::vector<ID3Frame> parseSubframes(BinaryReader& reader, int depth) const;
    ID3Version version_;
    std::uint64_t allocationLimit_;
    bool tagUnsynchronised_;
};

// Removes ID3 unsynchronisation: every 00 that follows an FF is dropped.
Bytes removeUnsynchronization(ByteView data);

} // namespace DurudEzovoz
