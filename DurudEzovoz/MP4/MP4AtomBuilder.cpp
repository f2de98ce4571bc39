/*
 * Serialises boxes from the inside out: children arrive as finished bytes and are copied behind
 * their parent's header. Sizes are summed in 64 bits and checked before anything is written,
 * because the size field comes first. Metadata values pass through buildDataAtom and are then
 * wrapped by buildMetadataItem.
 */
#include "DurudEzovoz/MP4/MP4AtomBuilder.h"

#include <limits>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

namespace {

std::uint32_t checkedSize(std::string_view type, std::uint64_t total) {
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw MP4Error::writeFailed("box \"" + std::string(type) + "\" exceeds 4 GiB");
    return static_cast<std::uint32_t>(total);
}

// Throws unless the type is four Latin-1 characters, so the header is always 8 bytes as the size
// sums assume.
void writeType(BinaryWriter& w, std::string_view type) {
    auto cc = textToFourCC(type);
    if (!cc)
        throw MP4Error::writeFailed("invalid box type \"" + std::string(type) + "\"");
    w.writeData(ByteView(cc->data(), 4));
}

} // namespace

Bytes MP4AtomBuilder::buildAtom(std::string_view type, ByteView data) const {
    // The size counts the header too: 5 bytes of data give a box of 13.
    std::uint32_t size = checkedSize(type, 8ull + data.size());
    BinaryWriter w(size);
    w.writeUInt32(size);
    writeType(w, type);
    w.writeData(data);
    return w.take();
}

Bytes MP4AtomBuilder::buildContainerAtom(std::string_view type, const std::vector<Bytes>& children) const {
    return buildContainerAtom(type, std::vector<ByteView>(children.begin(), children.end()));
}

Bytes MP4AtomBuilder::buildContainerAtom(std::string_view type, std::span<const ByteView> children) const {
    std::uint64_t total = 8;
    for (const auto& c : children)
        total += c.size();
    std::uint32_t size = checkedSize(type, total);
    BinaryWriter w(size);
    w.writeUInt32(size);
    writeType(w, type);
    for (const auto& c : children)
        w.writeData(c);
    return w.take();
}

// The value follows two 32-bit words, hence 16 bytes into the box; a 3-byte value makes a box of
// 19 bytes.
Bytes MP4AtomBuilder::buildDataAtom(std::uint32_t typeIndicator, ByteView value) const {
    BinaryWriter payload(8 + value.size());
    payload.writeUInt32(typeIndicator);
    payload.writeUInt32(0);
    payload.writeData(value);
    return buildAtom("data", payload.data());
}

Bytes MP4AtomBuilder::buildMetadataItem(std::string_view type, std::uint32_t typeIndicator,
                                        ByteView value) const {
    return buildContainerAtom(type, {buildDataAtom(typeIndicator, value)});
}

Bytes MP4AtomBuilder::buildMetaAtom(const std::vector<Bytes>& children) const {
    return buildMetaAtom(std::vector<ByteView>(children.begin(), children.end()));
}

Bytes MP4AtomBuilder::buildMetaAtom(std::span<const ByteView> children) const {
    // 8 header bytes plus 4 for version and flags, the same 4 that childrenStart skips when
    // reading.
    std::uint64_t total = 12;
    for (const auto& c : children)
        total += c.size();
    std::uint32_t size = checkedSize("meta", total);
    BinaryWriter w(size);
    w.writeUInt32(size);
    writeType(w, "meta");
    w.writeUInt32(0);
    for (const auto& c : children)
        w.writeData(c);
    return w.take();
}

// Writes 8 bytes, or 12 for "meta". The size must already include them, and the caller must append
// exactly the rest.
void MP4AtomBuilder::writeHeader(BinaryWriter& w, std::string_view type, std::uint64_t size) const {
    w.writeUInt32(checkedSize(type, size));
    writeType(w, type);
    if (type == "meta")
        w.writeUInt32(0);
}

} // namespace DurudEzovoz
