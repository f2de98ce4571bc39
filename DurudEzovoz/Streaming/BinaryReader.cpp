/*
 * Reads big-endian integers, raw bytes and text from a borrowed buffer while moving a single
 * offset forward. Fixed-size and counted reads first pass through one bounds check and only then
 * move the offset, so a short buffer throws with the cursor unmoved. Text reads build on the raw
 * reads and return UTF-8, converting Latin-1 and validating what claims to be UTF-8 already.
 */
#include "DurudEzovoz/Streaming/BinaryReader.h"

#include <algorithm>
#include <cstring>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

void BinaryReader::require(std::int64_t n) const {
    // Comparing against what remains avoids computing offset_ + n, which could overflow for a huge
    // count. Negative counts are refused too, since they would move the cursor backwards.
    if (n < 0 || remainingCount() < n)
        throw BinaryReaderError::unexpectedEndOfData(offset_, n, remainingCount());
}

std::uint8_t BinaryReader::readUInt8() {
    require(1);
    return data_[static_cast<std::size_t>(offset_++)];
}

std::uint8_t BinaryReader::peekUInt8() const {
    require(1);
    return data_[static_cast<std::size_t>(offset_)];
}

std::uint16_t BinaryReader::readUInt16() {
    require(2);
    auto p = data_.data() + offset_;
    offset_ += 2;
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t BinaryReader::readUInt32() {
    require(4);
    auto p = data_.data() + offset_;
    offset_ += 4;
    // The bytes are widened first because a uint8_t promotes to signed int, where shifting a high
    // byte by 24 would reach the sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t BinaryReader::readUInt64() {
    require(8);
    auto p = data_.data() + offset_;
    offset_ += 8;
    std::uint64_t v = 0;
    // Shifting before adding makes the first byte the most significant.
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

std::uint32_t BinaryReader::readSyncsafeUInt32() {
    require(4);
    auto p = data_.data() + offset_;
    offset_ += 4;
    // Each byte contributes seven bits, so 00 00 02 01 is 2 * 128 + 1 = 257 and the largest result
    // is 0x0FFFFFFF.
    return (std::uint32_t(p[0] & 0x7F) << 21) | (std::uint32_t(p[1] & 0x7F) << 14) |
           (std::uint32_t(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
}

ByteView BinaryReader::readView(std::int64_t count) {
    // Needed before subspan, whose behaviour is undefined for a range outside the buffer.
    require(count);
    ByteView v = data_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(count));
    offset_ += count;
    return v;
}

Bytes BinaryReader::readData(std::int64_t count) {
    ByteView v = readView(count);
    return Bytes(v.begin(), v.end());
}

namespace {
std::string latin1ToUTF8(ByteView v) {
    std::string out;
    out.reserve(v.size());
    for (std::uint8_t b : v) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // A Latin-1 byte is its own code point, so 0x80 and above needs exactly two UTF-8
            // bytes: E9 becomes C3 A9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}
} // namespace

std::string BinaryReader::readLatin1String(std::int64_t count) {
    return latin1ToUTF8(readView(count));
}

std::string BinaryReader::readUTF8String(std::int64_t count) {
    // Saved because readView moves the cursor; the error then names where the text begins. After
    // an encoding error the cursor stays behind the rejected bytes.
    std::int64_t start = offset_;
    ByteView v = readView(count);
    std::string s(reinterpret_cast<const char*>(v.data()), v.size());
    if (!isWellFormedUTF8(s))
        throw BinaryReaderError::invalidEncoding(start);
    return s;
}

Bytes BinaryReader::readNullTerminatedData() {
    auto begin = data_.begin() + offset_;
    auto zero = std::find(begin, data_.end(), std::uint8_t{0});
    // Without a terminator nothing is consumed, and the error asks for the one missing byte.
    if (zero == data_.end())
        throw BinaryReaderError::unexpectedEndOfData(offset_, 1, remainingCount());
    Bytes out(begin, zero);
    // The extra 1 steps over the terminator, which is not returned: 41 42 00 yields two bytes and
    // moves three. An immediate zero yields empty data and moves one.
    offset_ += static_cast<std::int64_t>(out.size()) + 1;
    return out;
}

std::string BinaryReader::readNullTerminatedLatin1String() {
    return latin1ToUTF8(readNullTerminatedData());
}

std::string BinaryReader::readNullTerminatedUTF8String() {
    // Start of the text, for the error, as the read below also passes the terminator.
    std::int64_t start = offset_;
    Bytes b = readNullTerminatedData();
    std::string s(b.begin(), b.end());
    if (!isWellFormedUTF8(s))
        throw BinaryReaderError::invalidEncoding(start);
    return s;
}

void BinaryReader::skip(std::int64_t count) {
    require(count);
    offset_ += count;
}

void BinaryReader::seek(std::int64_t to) {
    // The size itself is allowed: it places the cursor at the end with nothing remaining.
    if (to < 0 || to > static_cast<std::int64_t>(data_.size()))
        throw BinaryReaderError::seekOutOfBounds(to, static_cast<std::int64_t>(data_.size()));
    offset_ = to;
}

} // namespace DurudEzovoz
