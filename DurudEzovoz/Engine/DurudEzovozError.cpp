/*
 * Builds the engine's errors through one factory per kind, each composing the message and filling
 * the fields its kind uses. Fields a kind does not use get placeholders, such as mp3 for the
 * format, and comparison leaves the format out where it is one.
 */
#include "DurudEzovoz/Engine/DurudEzovozError.h"

#include <fmt/format.h>

namespace DurudEzovoz {

DurudEzovozError::DurudEzovozError(Kind kind, std::string text, AudioFormat format,
                                   std::vector<ValidationIssue> issues, const std::string& message)
    : std::runtime_error(message), kind_(kind), text_(std::move(text)), format_(format),
      issues_(std::move(issues)) {}

DurudEzovozError DurudEzovozError::unknownFormat(std::string fileName) {
    // The message is composed before the name is moved into the error; after the move the name
    // could no longer be relied on.
    std::string m = "Unknown audio format for file: " + fileName + ".";
    return DurudEzovozError(Kind::unknownFormat, std::move(fileName), AudioFormat::mp3, {}, m);
}

DurudEzovozError DurudEzovozError::unsupportedFormat(AudioFormat format, std::string operation) {
    std::string m = "Format " + std::string(toString(format)) + " is not supported for " + operation + ".";
    return DurudEzovozError(Kind::unsupportedFormat, std::move(operation), format, {}, m);
}

DurudEzovozError DurudEzovozError::readFailed(std::string text) {
    // The prefix goes into what() only: for "a.mp3: x", what() is "Read failed: a.mp3: x" and
    // text() stays "a.mp3: x".
    std::string m = "Read failed: " + text;
    return DurudEzovozError(Kind::readFailed, std::move(text), AudioFormat::mp3, {}, m);
}

DurudEzovozError DurudEzovozError::writeFailed(std::string text) {
    std::string m = "Write failed: " + text;
    return DurudEzovozError(Kind::writeFailed, std::move(text), AudioFormat::mp3, {}, m);
}

DurudEzovozError DurudEzovozError::validationFailed(std::vector<ValidationIssue> issues) {
    // Only the count reaches the message, so two issues give "Validation failed with 2 error(s).";
    // the details stay in issues().
    std::string m = fmt::format("Validation failed with {} error(s).", issues.size());
    return DurudEzovozError(Kind::validationFailed, {}, AudioFormat::mp3, std::move(issues), m);
}

bool DurudEzovozError::operator==(const DurudEzovozError& o) const {
    if (kind_ != o.kind_ || text_ != o.text_ || issues_ != o.issues_)
        return false;
    return kind_ != Kind::unsupportedFormat || format_ == o.format_;
}

} // namespace DurudEzovoz
