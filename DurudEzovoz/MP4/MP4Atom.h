#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// The failure type of every MP4 component.
class MP4Error : public std::runtime_error {
public:
    enum class Kind {
        invalidFile,
        atomNotFound,
        invalidAtom,
        unsupportedFileType,
        truncatedData,
        writeFailed
    };

    static MP4Error invalidFile(std::string text);
    static MP4Error atomNotFound(std::string type);
    static MP4Error invalidAtom(std::string type, std::string reason);
    static MP4Error unsupportedFileType(std::string brand);
    static MP4Error truncatedData(std::int64_t expected, std::int64_t available);
    static MP4Error writeFailed(std::string text);

    Kind kind() const { return kind_; }
    // The text, box type or brand the case carries.
    const std::string& text() const { return text_; }
    const std::string& reason() const { return reason_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t available() const { return available_; }
    bool operator==(const MP4Error& o) const {
        return kind_ == o.kind_ && text_ == o.text_ && reason_ == o.reason_ && expected_ == o.expected_ &&
               available_ == o.available_;
    }

private:
    MP4Error(Kind kind, std::string text, std::string reason, std::int64_t expected, std::int64_t available,
             const std::string& message)
        : std::runtime_error(message), kind_(kind), text_(std::move(text)), reason_(std::move(reason)),
          expected_(expected), available_(available) {}
    Kind kind_;
    std::string text_;
    std::string reason_;
    std::int64_t expected_ = 0;
    std::int64_t available_ = 0;
};

// The box types the codec names.
enum class MP4AtomType {
    ftyp,
    moov,
    mdat,
    free,
    skip,
    mvhd,
    trak,
    tkhd,
    mdia,
    mdhd,
    hdlr,
    minf,
    stbl,
    stco,
    co64,
    stts,
    stsz,
    stsc,
    tref,
    udta,
    meta,
    ilst,
    chpl,
    data
};
std::string_view toString(MP4AtomType type);
std::optional<MP4AtomType> mp4AtomTypeFromString(std::string_view raw);
const std::vector<MP4AtomType>& allMP4AtomTypes();
bool isContainer(MP4AtomType type);

// One parsed box: header positions only; payloads stay in the file.
struct MP4Atom {
    std::string type; // the four type bytes as ISO 8859-1, decoded to UTF-8 (0xA9 -> "©")
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t dataOffset = 0;
    std::vector<MP4Atom> children;

    std::uint64_t dataSize() const {
        std::uint64_t header = dataOffset - offset;
        return size > header ? size - header : 0;
    }
    std::uint64_t end() const { return offset + size; }

    const MP4Atom* child(std::string_view ofType) const;
    std::vector<const MP4Atom*> childrenOfType(std::string_view ofType) const;
    // Dotted path of first children ("udta.meta.ilst"), starting below this box.
    const MP4Atom* find(std::string_view path) const;

    bool operator==(const MP4Atom&) const = default;
};

// First top-level box of a type.
const MP4Atom* findTopLevel(const std::vector<MP4Atom>& atoms, std::string_view type);

// Walks a file's box tree by reading headers only. Nesting deeper than kMaxDepth is refused.
class MP4AtomParser {
public:
    static constexpr int kMaxDepth = 64;
    std::vector<MP4Atom> parseAtoms(const FileReader& reader) const;
};

// Four ISO 8859-1 bytes as UTF-8 text, and back (nullopt when a character is outside Latin-1 or the
// text is not four characters).
std::string fourCCToText(const std::uint8_t* bytes);
std::optional<std::array<std::uint8_t, 4>> textToFourCC(std::string_view text);

} // namespace DurudEzovoz
