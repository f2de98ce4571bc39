/*
 * Sets the buffer size limits and declares two exception types for failures in reading and writing
 * bytes. Both derive from std::runtime_error, so a caller can catch them broadly and show what(),
 * or catch the exact type and branch on kind(). Check kind() before using a number, because an
 * accessor that does not belong to that kind returns zero or a value with another meaning.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace DurudEzovoz {

// Both limits are inclusive: FileReader::readChunked and FileWriter::copyChunked accept 4096 and
// 1048576 but reject 4095. The default must stay between them, since copyChunked uses it when the
// caller gives no size.
struct StreamingConstants {
    static constexpr std::int64_t defaultBufferSize = 65536;
    static constexpr std::int64_t minimumBufferSize = 4096;
    static constexpr std::int64_t maximumBufferSize = 1048576;
};

class BinaryReaderError : public std::runtime_error {
public:
    enum class Kind { unexpectedEndOfData, invalidEncoding, seekOutOfBounds };
    static BinaryReaderError unexpectedEndOfData(std::int64_t offset, std::int64_t requested,
                                                 std::int64_t available);
    static BinaryReaderError invalidEncoding(std::int64_t offset);
    static BinaryReaderError seekOutOfBounds(std::int64_t offset, std::int64_t dataSize);

    Kind kind() const { return kind_; }
    std::int64_t offset() const { return offset_; }
    // requested() and available() are filled only by unexpectedEndOfData, dataSize() only by
    // seekOutOfBounds.
    std::int64_t requested() const { return requested_; }
    std::int64_t available() const { return available_; }
    std::int64_t dataSize() const { return dataSize_; }
    bool operator==(const BinaryReaderError& o) const;

private:
    BinaryReaderError(Kind kind, std::int64_t offset, std::int64_t requested, std::int64_t available,
                      std::int64_t dataSize, const std::string& message);
    Kind kind_;
    std::int64_t offset_, requested_, available_, dataSize_;
};

class StreamingError : public std::runtime_error {
public:
    enum class Kind {
        fileNotFound,
        cannotOpenFile,
        readFailed,
        writeFailed,
        outOfBounds,
        invalidBufferSize,
        fileTooSmall
    };
    static StreamingError fileNotFound(std::string path);
    static StreamingError cannotOpenFile(std::string path);
    static StreamingError readFailed(std::string message);
    static StreamingError writeFailed(std::string message);
    static StreamingError outOfBounds(std::uint64_t offset, std::uint64_t fileSize);
    static StreamingError invalidBufferSize(std::int64_t size);
    static StreamingError fileTooSmall(std::int64_t expected, std::uint64_t actual);

    Kind kind() const { return kind_; }
    // The path (fileNotFound, cannotOpenFile) or the message (readFailed, writeFailed).
    const std::string& text() const { return text_; }
    std::uint64_t offset() const { return a_; }                             // outOfBounds
    std::uint64_t fileSize() const { return b_; }                           // outOfBounds
    std::int64_t size() const { return static_cast<std::int64_t>(a_); }     // invalidBufferSize
    std::int64_t expected() const { return static_cast<std::int64_t>(a_); } // fileTooSmall
    std::uint64_t actual() const { return b_; }                             // fileTooSmall
    bool operator==(const StreamingError& o) const;

private:
    StreamingError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b, const std::string& message);
    Kind kind_;
    std::string text_;
    // Shared by the kinds that carry numbers: a_ holds an offset, a buffer size or an expected
    // size, and b_ a file size or an actual size. Any field added for a new kind also belongs in
    // operator==.
    std::uint64_t a_ = 0, b_ = 0;
};

} // namespace DurudEzovoz
