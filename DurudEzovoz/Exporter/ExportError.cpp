/*
 * Builds errors through one factory per kind, all ending in the private constructor. That composes
 * the what() text from the kind and the payload, and keeps both for callers that need more than
 * the message.
 */
#include "DurudEzovoz/Exporter/ExportError.h"

namespace DurudEzovoz {

namespace {
// The payload is a format name or a message, set in a fixed sentence: invalidData with "Chapter
// time out of range" reads "Invalid data: Chapter time out of range."
std::string describe(ExportError::Kind kind, const std::string& p) {
    switch (kind) {
    case ExportError::Kind::importNotSupported:
        return "Import is not supported for " + p + " format.";
    case ExportError::Kind::invalidData:
        return "Invalid data: " + p + ".";
    case ExportError::Kind::invalidFormat:
        return "Invalid format: " + p + ".";
    case ExportError::Kind::ioError:
        return "I/O error: " + p + ".";
    case ExportError::Kind::unsupportedFormat:
        return "Unsupported format: " + p + ".";
    }
    return p;
}
} // namespace

// The base class is initialised first, so the message is built before the payload is moved into
// its member.
ExportError::ExportError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

ExportError ExportError::importNotSupported(std::string f) {
    return ExportError(Kind::importNotSupported, std::move(f));
}
ExportError ExportError::invalidData(std::string m) {
    return ExportError(Kind::invalidData, std::move(m));
}
ExportError ExportError::invalidFormat(std::string m) {
    return ExportError(Kind::invalidFormat, std::move(m));
}
ExportError ExportError::ioError(std::string m) {
    return ExportError(Kind::ioError, std::move(m));
}
ExportError ExportError::unsupportedFormat(std::string m) {
    return ExportError(Kind::unsupportedFormat, std::move(m));
}

} // namespace DurudEzovoz
