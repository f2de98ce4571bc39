/*
 * Builds ID3 errors that carry a readable message together with the values it was made from. The
 * factories are the way in: each passes its kind, the slots that kind uses and a finished message
 * to the private constructor, leaving the other slots empty or zero.
 */
#include "DurudEzovoz/ID3/ID3Error.h"

#include <fmt/format.h>

namespace DurudEzovoz {

ID3Error::ID3Error(Kind kind, std::string id, std::string reason, std::int64_t a, std::int64_t b,
                   const std::string& message)
    : std::runtime_error(message), kind_(kind), id_(std::move(id)), reason_(std::move(reason)), a_(a), b_(b) {
}

ID3Error ID3Error::invalidHeader(std::string reason) {
    // Built before the reason is moved into the error, because the string could no longer be
    // quoted afterwards. invalidFrame and writeFailed keep the same order.
    std::string m = "Invalid ID3v2 header: " + reason + ".";
    return ID3Error(Kind::invalidHeader, {}, std::move(reason), 0, 0, m);
}

ID3Error ID3Error::unsupportedVersion(std::uint8_t major, std::uint8_t minor) {
    return ID3Error(Kind::unsupportedVersion, {}, {}, major, minor,
                    fmt::format("Unsupported ID3v2 version: v2.{}.{}.", major, minor));
}

ID3Error ID3Error::invalidFrame(std::string id, std::string reason) {
    std::string m = "Invalid ID3v2 frame \"" + id + "\": " + reason + ".";
    return ID3Error(Kind::invalidFrame, std::move(id), std::move(reason), 0, 0, m);
}

ID3Error ID3Error::invalidEncoding(std::uint8_t byte) {
    // The byte is stored as a number and shown in hexadecimal without padding, so 10 appears as
    // 0xA.
    return ID3Error(Kind::invalidEncoding, {}, {}, byte, 0,
                    fmt::format("Invalid ID3v2 text encoding byte: 0x{:X}.", byte));
}

ID3Error ID3Error::truncatedData(std::int64_t expected, std::int64_t available) {
    return ID3Error(
        Kind::truncatedData, {}, {}, expected, available,
        fmt::format("Truncated ID3v2 data: expected {} bytes, {} available.", expected, available));
}

ID3Error ID3Error::writeFailed(std::string reason) {
    std::string m = "ID3v2 write failed: " + reason + ".";
    return ID3Error(Kind::writeFailed, {}, std::move(reason), 0, 0, m);
}

ID3Error ID3Error::noTag() {
    return ID3Error(Kind::noTag, {}, {}, 0, 0, "The file does not contain an ID3v2 tag.");
}

ID3Error ID3Error::invalidSyncsafeInteger() {
    return ID3Error(Kind::invalidSyncsafeInteger, {}, {}, 0, 0,
                    "Malformed syncsafe integer (bit 7 set in one or more bytes).");
}

} // namespace DurudEzovoz
