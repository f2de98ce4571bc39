/*
 * Builds two exception types that keep the raw values of a failure next to its readable text. Each
 * factory picks the kind, composes the message for std::runtime_error and fills the fields that
 * kind needs, leaving the others zero or empty. The constructors are private, so errors are
 * created through these factories. Equality compares the stored kind and values, not the text.
 */
#include "DurudEzovoz/Streaming/StreamingError.h"

#include <fmt/format.h>

namespace DurudEzovoz {

BinaryReaderError::BinaryReaderError(Kind kind, std::int64_t offset, std::int64_t requested,
                                     std::int64_t available, std::int64_t dataSize,
                                     const std::string& message)
    : std::runtime_error(message), kind_(kind), offset_(offset), requested_(requested), available_(available),
      dataSize_(dataSize) {}

// Offset 10 with 4 bytes requested and 2 available reads "Unexpected end of data at offset 10:
// requested 4 bytes, 2 available." dataSize() stays 0 for this kind.
BinaryReaderError BinaryReaderError::unexpectedEndOfData(std::int64_t offset, std::int64_t requested,
                                                         std::int64_t available) {
    return BinaryReaderError(
        Kind::unexpectedEndOfData, offset, requested, available, 0,
        fmt::format("Unexpected end of data at offset {}: requested {} bytes, {} available.", offset,
                    requested, available));
}

BinaryReaderError BinaryReaderError::invalidEncoding(std::int64_t offset) {
    return BinaryReaderError(Kind::invalidEncoding, offset, 0, 0, 0,
                             fmt::format("Invalid string encoding at offset {}.", offset));
}

BinaryReaderError BinaryReaderError::seekOutOfBounds(std::int64_t offset, std::int64_t dataSize) {
    return BinaryReaderError(
        Kind::seekOutOfBounds, offset, 0, 0, dataSize,
        fmt::format("Seek offset {} is out of bounds for data of size {}.", offset, dataSize));
}

// Nothing is lost by leaving out what(), since the factories derive it from these same fields.
bool BinaryReaderError::operator==(const BinaryReaderError& o) const {
    return kind_ == o.kind_ && offset_ == o.offset_ && requested_ == o.requested_ &&
           available_ == o.available_ && dataSize_ == o.dataSize_;
}

StreamingError::StreamingError(Kind kind, std::string text, std::uint64_t a, std::uint64_t b,
                               const std::string& message)
    : std::runtime_error(message), kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

StreamingError StreamingError::fileNotFound(std::string path) {
    // The message is composed before path is moved into the error, because a moved-from string no
    // longer has a known content.
    std::string m = "File not found at path: \"" + path + "\".";
    return StreamingError(Kind::fileNotFound, std::move(path), 0, 0, m);
}
StreamingError StreamingError::cannotOpenFile(std::string path) {
    std::string m = "Cannot open file at path: \"" + path + "\".";
    return StreamingError(Kind::cannotOpenFile, std::move(path), 0, 0, m);
}
// text() returns the message without the prefix: "The file is closed." gives a what() of "Read
// failed: The file is closed."
StreamingError StreamingError::readFailed(std::string message) {
    std::string m = "Read failed: " + message;
    return StreamingError(Kind::readFailed, std::move(message), 0, 0, m);
}
StreamingError StreamingError::writeFailed(std::string message) {
    std::string m = "Write failed: " + message;
    return StreamingError(Kind::writeFailed, std::move(message), 0, 0, m);
}
StreamingError StreamingError::outOfBounds(std::uint64_t offset, std::uint64_t fileSize) {
    // The offset goes in the first slot and the size in the second, the order in which offset()
    // and fileSize() read them back.
    return StreamingError(Kind::outOfBounds, {}, offset, fileSize,
                          fmt::format("Offset {} is out of bounds for file of size {}.", offset, fileSize));
}
StreamingError StreamingError::invalidBufferSize(std::int64_t size) {
    // A negative size survives the unsigned slot: -1 is stored as 2^64 - 1 and size() casts it
    // back to -1. The message is formatted from the signed value.
    return StreamingError(Kind::invalidBufferSize, {}, static_cast<std::uint64_t>(size), 0,
                          fmt::format("Buffer size {} is invalid. Allowed range: {}\u2013{}.", size,
                                      StreamingConstants::minimumBufferSize,
                                      StreamingConstants::maximumBufferSize));
}
StreamingError StreamingError::fileTooSmall(std::int64_t expected, std::uint64_t actual) {
    return StreamingError(
        Kind::fileTooSmall, {}, static_cast<std::uint64_t>(expected), actual,
        fmt::format("File too small: expected at least {} bytes, got {}.", expected, actual));
}

bool StreamingError::operator==(const StreamingError& o) const {
    return kind_ == o.kind_ && text_ == o.text_ && a_ == o.a_ && b_ == o.b_;
}

} // namespace DurudEzovoz
