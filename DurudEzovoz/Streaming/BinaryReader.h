#pragma once

#include <cstdint>
#include <string>

#include "DurudEzovoz/Model/Bytes.h"
#include "DurudEzovoz/Streaming/StreamingError.h"

namespace DurudEzovoz {

// A big-endian cursor over borrowed bytes: the buffer must outlive the reader. Offsets count from
// the view's first byte. Every failed bounds check throws BinaryReaderError and leaves the cursor
// where it was.
class BinaryReader {
public:
    explicit BinaryReader(ByteView data) : data_(data) {}

    ByteView data() const { return data_; }
    std::int64_t offset() const { return offset_; }
    std::int64_t remainingCount() const { return static_cast<std::int64_t>(data_.size()) - offset_; }
    bool hasRemaining() const { return remainingCount() > 0; }

    std::uint8_t readUInt8();
    std::uint16_t readUInt16();
    std::uint32_t readUInt32();
    std::uint64_t readUInt64();
    // Drops bit 7 of each byte without checking it.
    std::uint32_t readSyncsafeUInt32();

    Bytes readData(std::int64_t count);
    // The next `count` bytes without copying; valid as long as the underlying buffer.
    ByteView readView(std::int64_t count);
    std::string readLatin1String(std::int64_t count);
    std::string readUTF8String(std::int64_t count);

    Bytes readNullTerminatedData();
    std::string readNullTerminatedLatin1String();
    std::string readNullTerminatedUTF8String();

    void skip(std::int64_t count);
    void seek(std::int64_t to);

    // Peeks at the next byte without moving; requires hasRemaining().
    std::uint8_t peekUInt8() const;

private:
    void require(std::int64_t n) const;
    ByteView data_;
    std::int64_t offset_ = 0;
};

} // namespace DurudEzovoz
