/*
 * Turns a file into a tree of boxes by reading headers and leaving payloads on disk. parseAtoms
 * starts walk over the whole file; walk reads one header at a time, asks descends whether the box
 * holds children and childrenStart where they begin, then recurses into that range. The lookups
 * follow the finished tree by type text, so boxes missing from the type table can still be found.
 * Four-byte types become UTF-8 text on reading, and textToFourCC reverses that for writing.
 */
#include "DurudEzovoz/MP4/MP4Atom.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace DurudEzovoz {

// The message is composed before the return statement moves text into the error; the other
// factories keep the same order.
MP4Error MP4Error::invalidFile(std::string text) {
    auto m = "Invalid MP4 file: " + text + ".";
    return {Kind::invalidFile, std::move(text), "", 0, 0, m};
}
MP4Error MP4Error::atomNotFound(std::string type) {
    auto m = "Required MP4 atom not found: \"" + type + "\".";
    return {Kind::atomNotFound, std::move(type), "", 0, 0, m};
}
MP4Error MP4Error::invalidAtom(std::string type, std::string reason) {
    auto m = "Invalid MP4 atom \"" + type + "\": " + reason + ".";
    return {Kind::invalidAtom, std::move(type), std::move(reason), 0, 0, m};
}
MP4Error MP4Error::unsupportedFileType(std::string brand) {
    auto m = "Unsupported MP4 file type: \"" + brand + "\".";
    return {Kind::unsupportedFileType, std::move(brand), "", 0, 0, m};
}
MP4Error MP4Error::truncatedData(std::int64_t expected, std::int64_t available) {
    auto m = fmt::format("Truncated MP4 data: expected {} bytes, {} available.", expected, available);
    return {Kind::truncatedData, "", "", expected, available, m};
}
MP4Error MP4Error::writeFailed(std::string text) {
    auto m = "MP4 write failed: " + text + ".";
    return {Kind::writeFailed, std::move(text), "", 0, 0, m};
}

namespace {
// Indexed by the enum's numeric value in both directions, so the order must match MP4AtomType
// entry for entry. A new type goes at the same place in both lists, and the array length grows
// with it.
constexpr std::array<std::string_view, 24> kTypeNames = {
    "ftyp", "moov", "mdat", "free", "skip", "mvhd", "trak", "tkhd", "mdia", "mdhd", "hdlr", "minf",
    "stbl", "stco", "co64", "stts", "stsz", "stsc", "tref", "udta", "meta", "ilst", "chpl", "data"};
} // namespace

std::string_view toString(MP4AtomType type) {
    return kTypeNames[static_cast<std::size_t>(type)];
}

// Types outside the table, such as "edts" or "stsd", give nullopt; walk still records such boxes,
// but without children unless their parent is "ilst".
std::optional<MP4AtomType> mp4AtomTypeFromString(std::string_view raw) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == raw)
            return static_cast<MP4AtomType>(i);
    return std::nullopt;
}

const std::vector<MP4AtomType>& allMP4AtomTypes() {
    static const std::vector<MP4AtomType> all = [] {
        std::vector<MP4AtomType> v;
        for (std::size_t i = 0; i < kTypeNames.size(); ++i)
            v.push_back(static_cast<MP4AtomType>(i));
        return v;
    }();
    return all;
}

// "meta" is absent here although it has children: descends accepts it separately because its
// children may start four bytes later.
bool isContainer(MP4AtomType type) {
    switch (type) {
    case MP4AtomType::moov:
    case MP4AtomType::trak:
    case MP4AtomType::mdia:
    case MP4AtomType::minf:
    case MP4AtomType::stbl:
    case MP4AtomType::tref:
    case MP4AtomType::udta:
    case MP4AtomType::ilst:
        return true;
    default:
        return false;
    }
}

// The first match wins when a type repeats. The pointer refers into this box's children, so it
// lasts only as long as that vector is left unchanged.
const MP4Atom* MP4Atom::child(std::string_view ofType) const {
    for (const auto& c : children)
        if (c.type == ofType)
            return &c;
    return nullptr;
}

std::vector<const MP4Atom*> MP4Atom::childrenOfType(std::string_view ofType) const {
    std::vector<const MP4Atom*> out;
    for (const auto& c : children)
        if (c.type == ofType)
            out.push_back(&c);
    return out;
}

// Takes the first child at each step and does not go back: if the first "udta" has no "meta", a
// second "udta" is not tried. Empty parts are skipped, so "udta..meta" equals "udta.meta", while
// an empty path or one made of dots gives nullptr.
const MP4Atom* MP4Atom::find(std::string_view path) const {
    const MP4Atom* current = this;
    bool any = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto dot = path.find('.', start);
        auto part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty()) {
            current = current->child(part);
            if (!current)
                return nullptr;
            any = true;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return any ? current : nullptr;
}

const MP4Atom* findTopLevel(const std::vector<MP4Atom>& atoms, std::string_view type) {
    for (const auto& a : atoms)
        if (a.type == type)
            return &a;
    return nullptr;
}

// Bytes from 0x80 up become two UTF-8 bytes, so the text is 4 to 8 bytes long: 0xA9 gives 0xC2
// 0xA9, and "©nam" takes five bytes.
std::string fourCCToText(const std::uint8_t* bytes) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Counts characters, not bytes. Lead bytes 0xC2 and 0xC3 cover U+0080 to U+00FF; for example 0xC3
// 0xA9 gives (3 << 6) | 0x29 = 0xE9. The check for a fifth character comes before the write, which
// keeps n inside the array.
std::optional<std::array<std::uint8_t, 4>> textToFourCC(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (n == 4)
            return std::nullopt;
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out[n++] = b;
            ++i;
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
            out[n++] = static_cast<std::uint8_t>(((b & 0x03) << 6) |
                                                 (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (n != 4)
        return std::nullopt;
    return out;
}

namespace {

// Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

// Items inside "ilst" carry arbitrary types, so the parent decides for them. Their own "data"
// boxes have the item as parent and stay leaves. parentType is null at the top level.
bool descends(const std::string& type, const std::string* parentType) {
    if (parentType && *parentType == "ilst")
        return true;
    if (type == "meta")
        return true;
    auto known = mp4AtomTypeFromString(type);
    return known && isContainer(*known);
}

// Where a box's children start. MP4's metadata box is a full box (version and flags before its
// children); QuickTime's has none and starts with its handler box, as other readers accept.
std::uint64_t childrenStart(const FileReader& reader, const MP4Atom& atom, std::uint64_t atomEnd) {
    if (atom.type != "meta")
        return atom.dataOffset;
    // Clamped to the file's size so that the peek below is skipped when a declared size runs past
    // the end.
    const std::uint64_t end = std::min(atomEnd, reader.fileSize());
    if (end >= atom.dataOffset && end - atom.dataOffset >= 8) {
        std::uint8_t first[8];
        reader.read(atom.dataOffset, first, 8);
        // In the QuickTime form the first child's type sits at bytes 4 to 7. In the MP4 form those
        // bytes hold the first child's size, because version and flags come first.
        if (std::memcmp(first + 4, "hdlr", 4) == 0)
            return atom.dataOffset;
    }
    return atom.dataOffset + 4;
}

void walk(const FileReader& reader, std::uint64_t start, std::uint64_t end, const std::string* parentType,
          int depth, std::vector<MP4Atom>& out) {
    std::uint64_t cursor = start;
    while (cursor < end) {
        // Fewer than 8 leftover bytes cannot hold a header and are ignored, as with a four-byte
        // zero terminator.
        if (end - cursor < 8)
            return;
        std::uint8_t header[8];
        reader.read(cursor, header, 8);
        std::uint32_t sizeField = be32(header);
        MP4Atom atom;
        atom.type = fourCCToText(header + 4);
        atom.offset = cursor;
        std::uint64_t headerLength = 8;
        // A size field of 0 means the box runs to the end of the enclosing range; 1 means a 64-bit
        // size follows the type, which makes the header 16 bytes long.
        if (sizeField == 0) {
            atom.size = end - cursor;
        } else if (sizeField == 1) {
            if (reader.fileSize() < cursor + 16)
                throw MP4Error::invalidAtom(atom.type, "Extended size header truncated.");
            std::uint8_t large[8];
            reader.read(cursor + 8, large, 8);
            atom.size = be64(large);
            headerLength = 16;
        } else {
            atom.size = sizeField;
        }
        // Without this check cursor + size could wrap around and send the cursor backwards.
        if (atom.size > std::numeric_limits<std::uint64_t>::max() - cursor)
            throw MP4Error::invalidAtom(atom.type, "Box size exceeds the addressable range");
        atom.dataOffset = cursor + headerLength;
        std::uint64_t atomEnd = cursor + atom.size;
        if (descends(atom.type, parentType)) {
            std::uint64_t childStart = childrenStart(reader, atom, atomEnd);
            if (childStart < atomEnd) {
                // Top-level boxes have depth 0, so boxes at depth 63 are the deepest accepted.
                // This bounds the recursion for files with endless nesting.
                if (depth + 1 >= MP4AtomParser::kMaxDepth)
                    throw MP4Error::invalidAtom(atom.type, "Boxes nested too deeply");
                walk(reader, childStart, atomEnd, &atom.type, depth + 1, atom.children);
            }
        }
        // Only an extended size of 0 is still 0 here, since a plain 0 was replaced by the
        // remaining length, at least 8. Without the stop the cursor would stay in place forever.
        bool stop = atom.size == 0;
        out.push_back(std::move(atom));
        if (stop)
            return;
        cursor = atomEnd;
    }
}

} // namespace

std::vector<MP4Atom> MP4AtomParser::parseAtoms(const FileReader& reader) const {
    std::vector<MP4Atom> atoms;
    walk(reader, 0, reader.fileSize(), nullptr, 0, atoms);
    return atoms;
}

} // namespace DurudEzovoz
