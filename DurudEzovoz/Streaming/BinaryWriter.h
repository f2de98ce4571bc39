#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

// An append-only big-endian byte buffer; never fails.
class BinaryWriter {
public:
    BinaryWriter() = default;
    explicit BinaryWriter(std::size_t capacity) { data_.reserve(capacity); }

    const Bytes& data() const { return data_; }
    void reserve(std::size_t capacity) { data_.reserve(capacity); }
    Bytes take() { return std::move(data_); }
    std::int64_t count() const { return static_cast<std::int64_t>(data_.size()); }

    void writeUInt8(std::uint8_t v) { data_.push_back(v); }
    void writeUInt16(std::uint16_t v);
    void writeUInt32(std::uint32_t v);
    void writeUInt64(std::uint64_t v);
    // Bits 28 to 31 are dropped silently; callers keep sizes below 2^28.
    void writeSyncsafeUInt32(std::uint32_t v);
    void writeData(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void writeRepeating(std::uint8_t byte, std::int64_t count);
    void writeNullByte() { data_.push_back(0); }
    // Replaces bytes already written (size fields that are known only after their content).
    void overwrite(std::int64_t at, ByteView bytes) {
        std::copy(bytes.begin(), bytes.end(), data_.begin() + at);
    }
    // Skips the whole text (appends nothing) when any character lies outside ISO 8859-1.
    void writeLatin1String(std::string_view utf8);
    void writeNullTerminatedLatin1String(std::string_view utf8);
    void writeUTF8String(std::string_view utf8);
    void writeNullTerminatedUTF8String(std::string_view utf8);

private:
    Bytes data_;
};

} // namespace DurudEzovoz
