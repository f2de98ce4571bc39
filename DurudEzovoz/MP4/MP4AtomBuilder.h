#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

class BinaryWriter;

// Serialises boxes with 32-bit sizes. Box types are four ISO 8859-1 characters ("©nam" is A9 6E 61 6D).
// A box that would not fit a 32-bit size throws MP4Error::writeFailed.
class MP4AtomBuilder {
public:
    Bytes buildAtom(std::string_view type, ByteView data) const;
    Bytes buildContainerAtom(std::string_view type, const std::vector<Bytes>& children) const;
    // The same over children held elsewhere: each is copied once, into the box.
    Bytes buildContainerAtom(std::string_view type, std::span<const ByteView> children) const;
    Bytes buildDataAtom(std::uint32_t typeIndicator, ByteView value) const;
    Bytes buildMetadataItem(std::string_view type, std::uint32_t typeIndicator, ByteView value) const;
    Bytes buildMetaAtom(const std::vector<Bytes>& children) const;
    Bytes buildMetaAtom(std::span<const ByteView> children) const;
    // The header of a box of `size` bytes in all whose content follows (a "meta" box's version and
    // flags included), for boxes written straight into a larger buffer.
    void writeHeader(BinaryWriter& w, std::string_view type, std::uint64_t size) const;
};

} // namespace DurudEzovoz
