/*
 * Declares the strict text decoders and the inline big-endian load and store helpers for box
 * fields. The helpers work byte by byte, so neither host byte order nor alignment matters; the
 * caller must ensure that the full width is there.
 */
#pragma once

#include <optional>
#include <string>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz::mp4text {

// Strict decoders: malformed input gives nullopt, never a substitute character.
std::optional<std::string> decodeUTF8(ByteView bytes);
// Big-endian UTF-16; a leading byte-order mark is dropped.
std::optional<std::string> decodeUTF16BE(ByteView bytes);

inline std::uint32_t be32(const std::uint8_t* p) {
    // Widened before shifting, because a byte promotes to signed int and 0x80 or more would reach
    // its sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}
inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void putBE64(std::uint8_t* p, std::uint64_t v) {
    putBE32(p, static_cast<std::uint32_t>(v >> 32));
    putBE32(p + 4, static_cast<std::uint32_t>(v));
}

} // namespace DurudEzovoz::mp4text
