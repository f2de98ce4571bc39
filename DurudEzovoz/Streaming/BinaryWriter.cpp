/*
 * Appends integers, fill bytes and text to one growing buffer. The integer methods emit the most
 * significant byte first. The text methods either copy UTF-8 bytes as they are or convert them to
 * one byte per character, and the null-terminated variants add a zero byte after that.
 */
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

void BinaryWriter::writeUInt16(std::uint16_t v) {
    data_.push_back(static_cast<std::uint8_t>(v >> 8));
    data_.push_back(static_cast<std::uint8_t>(v));
}

void BinaryWriter::writeUInt32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        data_.push_back(static_cast<std::uint8_t>(v >> s));
}

void BinaryWriter::writeUInt64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        data_.push_back(static_cast<std::uint8_t>(v >> s));
}

// Puts seven bits in each of four bytes, so the top bit of every byte stays clear: 300 becomes 00
// 00 02 2C.
void BinaryWriter::writeSyncsafeUInt32(std::uint32_t v) {
    data_.push_back((v >> 21) & 0x7F);
    data_.push_back((v >> 14) & 0x7F);
    data_.push_back((v >> 7) & 0x7F);
    data_.push_back(v & 0x7F);
}

void BinaryWriter::writeRepeating(std::uint8_t byte, std::int64_t count) {
    // Tested before the cast, which would turn a negative count into a huge size.
    if (count > 0)
        data_.insert(data_.end(), static_cast<std::size_t>(count), byte);
}

void BinaryWriter::writeLatin1String(std::string_view s) {
    // Decode UTF-8 by hand: any scalar above U+00FF (or a malformed byte) drops the whole text.
    Bytes out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s.size() &&
                   (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
            // The lead byte supplies the top two bits and the continuation byte the low six: C3 A9
            // becomes 0xC0 | 0x29 = 0xE9.
            out.push_back(
                static_cast<std::uint8_t>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
            ++i;
        } else {
            return;
        }
    }
    data_.insert(data_.end(), out.begin(), out.end());
}

// The zero byte is written even when the text is dropped, so the field stays terminated.
void BinaryWriter::writeNullTerminatedLatin1String(std::string_view s) {
    writeLatin1String(s);
    writeNullByte();
}

void BinaryWriter::writeUTF8String(std::string_view s) {
    data_.insert(data_.end(), s.begin(), s.end());
}

void BinaryWriter::writeNullTerminatedUTF8String(std::string_view s) {
    writeUTF8String(s);
    writeNullByte();
}

} // namespace DurudEzovoz
