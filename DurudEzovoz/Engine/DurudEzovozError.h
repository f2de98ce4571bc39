/*
 * Declares one exception type whose kind tells failures apart, so callers catch a single class and
 * branch on kind(). Objects come from the static factories, since the constructor is private, and
 * the kind decides which of the other fields carry meaning.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "DurudEzovoz/Engine/AudioFormat.h"
#include "DurudEzovoz/Validator/AudioValidator.h"

namespace DurudEzovoz {

// The facade's one error type; what() is the localized description and names the file.
class DurudEzovozError : public std::runtime_error {
public:
    enum class Kind { unknownFormat, unsupportedFormat, readFailed, writeFailed, validationFailed };
    static DurudEzovozError unknownFormat(std::string fileName);
    static DurudEzovozError unsupportedFormat(AudioFormat format, std::string operation);
    static DurudEzovozError readFailed(std::string text);
    static DurudEzovozError writeFailed(std::string text);
    static DurudEzovozError validationFailed(std::vector<ValidationIssue> issues);

    Kind kind() const { return kind_; }
    // File name (unknownFormat), operation (unsupportedFormat) or the wrapped text.
    const std::string& text() const { return text_; }
    // Meaningful for unsupportedFormat only; the other factories store mp3 whatever the file is.
    AudioFormat format() const { return format_; }
    const std::vector<ValidationIssue>& issues() const { return issues_; }
    // The message is not compared, as it is derived from the fields that are.
    bool operator==(const DurudEzovozError& o) const;

private:
    DurudEzovozError(Kind kind, std::string text, AudioFormat format, std::vector<ValidationIssue> issues,
                     const std::string& message);
    Kind kind_;
    std::string text_;
    AudioFormat format_ = AudioFormat::mp3;
    // Filled by validationFailed, and empty for the other kinds.
    std::vector<ValidationIssue> issues_;
};

} // namespace DurudEzovoz
