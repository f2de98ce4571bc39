/*
 * Builds the errors that tag reads and writes throw, together with their message text. The
 * constructor is private, so each error comes from one of the factories, which fix the kind and
 * the payload labels and their order. The constructor then renders both into the description once,
 * and what() hands out that stored text.
 */
#include "KestruneCore/Services/Tagging/TagWriterError.h"

#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

std::string toString(TagWriterError::Kind kind) {
    // Without a default case compilers can warn about a kind that has no name; the empty text is
    // reached only by a value outside the enumeration.
    switch (kind) {
    case TagWriterError::Kind::unsupportedFormat:
        return "unsupportedFormat";
    case TagWriterError::Kind::fileNotReadable:
        return "fileNotReadable";
    case TagWriterError::Kind::parseFailure:
        return "parseFailure";
    case TagWriterError::Kind::writeFailure:
        return "writeFailure";
    case TagWriterError::Kind::audioDataAltered:
        return "audioDataAltered";
    case TagWriterError::Kind::backupFailure:
        return "backupFailure";
    case TagWriterError::Kind::contentMismatch:
        return "contentMismatch";
    }
    return "";
}

TagWriterError::TagWriterError(Kind kind, std::vector<std::pair<std::string, std::string>> payload)
    : kind_(kind), payload_(std::move(payload)) {
    // Reads the members, since the payload parameter has already been moved from. A parse failure
    // with format "flac" and reason "no header" becomes parseFailure(format: "flac", reason: "no
    // header"). The text is built here because what() is noexcept and returns a pointer that must
    // live as long as the error.
    description_ = toString(kind_) + "(";
    for (std::size_t i = 0; i < payload_.size(); ++i) {
        if (i > 0)
            description_ += ", ";
        description_ += payload_[i].first + ": " + KestruneSupport::quotedForMessage(payload_[i].second);
    }
    description_ += ")";
}

// The labels given in the factories are part of the visible message and also of operator==, so
// renaming one changes both.
TagWriterError TagWriterError::unsupportedFormat(std::string extension) {
    return TagWriterError(Kind::unsupportedFormat, {{"extension", std::move(extension)}});
}

TagWriterError TagWriterError::fileNotReadable(std::string path, std::string underlying) {
    return TagWriterError(Kind::fileNotReadable,
                          {{"path", std::move(path)}, {"underlying", std::move(underlying)}});
}

TagWriterError TagWriterError::parseFailure(std::string format, std::string reason) {
    return TagWriterError(Kind::parseFailure, {{"format", std::move(format)}, {"reason", std::move(reason)}});
}

TagWriterError TagWriterError::writeFailure(std::string path, std::string underlying) {
    return TagWriterError(Kind::writeFailure,
                          {{"path", std::move(path)}, {"underlying", std::move(underlying)}});
}

// Carries the payload hash from before the write and the one from after it, in that order.
TagWriterError TagWriterError::audioDataAltered(std::string path, std::string preSHA, std::string postSHA) {
    return TagWriterError(
        Kind::audioDataAltered,
        {{"path", std::move(path)}, {"preSHA", std::move(preSHA)}, {"postSHA", std::move(postSHA)}});
}

TagWriterError TagWriterError::backupFailure(std::string reason) {
    return TagWriterError(Kind::backupFailure, {{"reason", std::move(reason)}});
}

TagWriterError TagWriterError::contentMismatch(std::string path, std::string named, std::string holds) {
    return TagWriterError(
        Kind::contentMismatch,
        {{"path", std::move(path)}, {"named", std::move(named)}, {"holds", std::move(holds)}});
}

} // namespace KestruneCore
