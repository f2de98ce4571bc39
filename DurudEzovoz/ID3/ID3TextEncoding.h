#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

// The encoding byte that opens every text-bearing ID3v2 frame.
enum class ID3TextEncoding : std::uint8_t { latin1 = 0, utf16WithBOM = 1, utf16BigEndian = 2, utf8 = 3 };

std::optional<ID3TextEncoding> id3TextEncodingFromRawValue(std::uint8_t raw);
inline std::uint8_t rawValue(ID3TextEncoding e) {
    return static_cast<std::uint8_t>(e);
}
// Without terminator. latin1 yields nothing for text outside U+0000..U+00FF; utf16WithBOM writes
// FF FE and little-endian units.
Bytes encode(ID3TextEncoding encoding, std::string_view utf8);
// Throws ID3Error::invalidEncoding(raw value) for bytes the encoding cannot read (ill-formed UTF-8,
// unpaired surrogates, an odd UTF-16 length). UTF-16 without a byte-order mark is read big-endian.
std::string decode(ID3TextEncoding encoding, ByteView bytes);
std::size_t nullTerminatorSize(ID3TextEncoding encoding);
Bytes nullTerminator(ID3TextEncoding encoding);

enum class ID3Version { v2_3, v2_4 };

inline std::uint8_t majorVersion(ID3Version v) {
    return v == ID3Version::v2_3 ? 3 : 4;
}
inline std::string_view displayName(ID3Version v) {
    return v == ID3Version::v2_3 ? "ID3v2.3" : "ID3v2.4";
}

} // namespace DurudEzovoz
