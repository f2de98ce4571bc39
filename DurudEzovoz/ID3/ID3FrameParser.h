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

    explicit ID3FrameParser(ID3Version version) : version_(version) {}
    ID3Version version() const { return version_; }

    // Returns no frame at padding, at the end of the data or at bytes that form no frame header.
    // Throws ID3Error or BinaryReaderError for a damaged frame.
    std::optional<ID3Frame> parseFrame(BinaryReader& reader) const { return parseFrame(reader, 0); }

private:
    std::optional<ID3Frame> parseFrame(BinaryReader& reader, int depth) const;
    ID3Frame parseFrameContent(const std::string& id, ByteView data, std::uint16_t flags, int depth) const;
    std::vector<ID3Frame> parseSubframes(BinaryReader& reader, int depth) const;
    ID3Version version_;
};

} // namespace DurudEzovoz
