#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace KestruneCore {

// The seven ways a tag read or write fails. The description (what()) is the case name with its
// payload, e.g. unsupportedFormat(extension: "wav"); it is what users and logs see.
class TagWriterError : public std::exception {
public:
    // In declaration order; the position is the error's numeric code.
    enum class Kind {
        unsupportedFormat,
        fileNotReadable,
        parseFailure,
        writeFailure,
        audioDataAltered,
        backupFailure,
        contentMismatch
    };
    static constexpr const char* domain = "KestruneCore.TagWriterError";

    static TagWriterError unsupportedFormat(std::string extension);
    static TagWriterError fileNotReadable(std::string path, std::string underlying);
    static TagWriterError parseFailure(std::string format, std::string reason);
    static TagWriterError writeFailure(std::string path, std::string underlying);
    static TagWriterError audioDataAltered(std::string path, std::string preSHA, std::string postSHA);
    static TagWriterError backupFailure(std::string reason);
    // The file's name says one format (`named`, its extension), its first bytes another (`holds`).
    static TagWriterError contentMismatch(std::string path, std::string named, std::string holds);

    Kind kind() const { return kind_; }
    int code() const { return static_cast<int>(kind_); }
    // (label, text) pairs in declaration order.
    const std::vector<std::pair<std::string, std::string>>& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const TagWriterError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

private:
    TagWriterError(Kind kind, std::vector<std::pair<std::string, std::string>> payload);
    Kind kind_;
    std::vector<std::pair<std::string, std::string>> payload_;
    std::string description_;
};

std::string toString(TagWriterError::Kind kind);

} // namespace KestruneCore
