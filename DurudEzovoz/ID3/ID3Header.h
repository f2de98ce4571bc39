#pragma once

#include <cstdint>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

struct ID3TagFlags {
    bool unsynchronization = false;
    bool extendedHeader = false;
    bool experimental = false;
    bool footer = false; // 2.4 only

    ID3TagFlags() = default;
    ID3TagFlags(std::uint8_t rawByte, ID3Version version);
    bool operator==(const ID3TagFlags&) const = default;
};

// The 10-byte header that opens a tag; accepts exactly ID3v2.3 and ID3v2.4.
struct ID3Header {
    ID3Version version = ID3Version::v2_3;
    ID3TagFlags flags;
    std::uint32_t tagSize = 0; // bytes after the header, without a 2.4 footer

    // Throws ID3Error (invalidHeader, noTag, unsupportedVersion, invalidSyncsafeInteger).
    static ID3Header parse(ByteView data);
    // Header, body and a 2.4 footer: where the audio starts.
    std::uint64_t totalTagSize() const { return 10ull + tagSize + (flags.footer ? 10u : 0u); }
    bool operator==(const ID3Header&) const = default;
};

} // namespace DurudEzovoz
