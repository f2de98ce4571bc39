/*
 * Declares an exception that carries a kind and a raw payload beside its readable text, so a
 * handler can branch on the cause without parsing what().
 */
#pragma once

#include <stdexcept>
#include <string>

namespace DurudEzovoz {

// The error of the chapter and lyrics text formats.
class ExportError : public std::runtime_error {
public:
    enum class Kind { importNotSupported, invalidData, invalidFormat, ioError, unsupportedFormat };
    static ExportError importNotSupported(std::string formatName);
    static ExportError invalidData(std::string message);
    static ExportError invalidFormat(std::string message);
    static ExportError ioError(std::string message);
    static ExportError unsupportedFormat(std::string message);

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    // Kind and payload are enough, since the message is derived from them.
    bool operator==(const ExportError& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

private:
    // Private, so new errors come from the named factories above.
    ExportError(Kind kind, std::string payload);
    Kind kind_;
    std::string payload_;
};

} // namespace DurudEzovoz
