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
    // `tagUnsynchronised` is the 2.4 tag-level flag, which marks every frame as unsynchronised;
    // `plainSizes` reads 2.4 frame sizes as plain integers (see ID3RawTag::plainFrameSizes).
    explicit ID3FrameParser(ID3Version version, std::uint64_t allocationLimit = 0x0FFFFFFF,
                            bool tagUnsynchronised = false, bool plainSizes = false)
        : version_(version), allocationLimit_(allocationLimit), tagUnsynchronised_(tagUnsynchronised),
          plainSizes_(plainSizes) {}
    ID3Version version() const { return version_; }

    // Returns no frame at padding, at the end of the data or at bytes that form no frame header.
    // Throws ID3Error or BinaryReaderError for a damaged frame.
    std::optional<ID3Frame> parseFrame(BinaryReader& reader) const { return parseFrame(reader, 0); }
    // The same, except that a frame whose extent is sound but whose body cannot be decoded comes
    // back as stored (an Unknown with every flag as read), so that it hides only itself and a
    // rewrite keeps its bytes. Throws only when the frame's extent is damaged.
    std::optional<ID3Frame> readFrame(BinaryReader& reader) const;

private:
    struct StoredFrame {
        std::string id;
        std::uint16_t flags = 0;
        ByteView stored;
    };
    std::optional<StoredFrame> readStoredFrame(BinaryReader& reader) const;
    ID3Frame decodeFrame(const StoredFrame& raw, int depth) const;
    std::optional<ID3Frame> parseFrame(BinaryReader& reader, int depth) const;
    ID3Frame parseFrameContent(const std::string& id, ByteView data, int depth) const;
    std::vector<ID3Frame> parseSubframes(BinaryReader& reader, int depth) const;
    ID3Version version_;
    std::uint64_t allocationLimit_;
    bool tagUnsynchronised_;
    bool plainSizes_;
};

// Whether frame sizes read sync-safe (or as plain integers) step from frame header to frame header
// until the padding or the end of `body`, from `start` on. A sync-safe size with bit 7 set in any
// byte is no sync-safe size.
bool frameSizesLineUp(ByteView body, std::size_t start, bool syncsafe);

// Removes ID3 unsynchronisation: every 00 that follows an FF is dropped.
Bytes removeUnsynchronization(ByteView data);

} // namespace DurudEzovoz
