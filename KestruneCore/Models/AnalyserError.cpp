/*
 * Turns a failure kind, an optional path and an optional reason into one exception. The static
 * factories are the way in from outside, since the constructor is private; each fixes the kind,
 * and only the fileUnreadable pair passes a path. The message is composed once, during
 * construction, and the kind and path are kept beside it, so a catcher can branch on them without
 * parsing text.
 */
#include "KestruneCore/Models/AnalyserError.h"

namespace KestruneCore {

// The base class is initialised before the members, so describe() still sees the path before it is
// moved into file_. With the path /a and the reason "it is a FIFO" the text becomes "Could not
// read file: /a (it is a FIFO)".
AnalyserError::AnalyserError(Kind kind, std::optional<std::filesystem::path> file, const std::string& reason)
    : std::runtime_error(reason.empty() ? describe(kind, file) : describe(kind, file) + " (" + reason + ")"),
      kind_(kind), file_(std::move(file)) {}

std::string AnalyserError::describe(Kind kind, const std::optional<std::filesystem::path>& file) {
    switch (kind) {
    case Kind::fileUnreadable:
        return "Could not read file: " + (file ? file->string() : std::string());
    case Kind::noAudioTrack:
        return "File contains no audio track.";
    case Kind::noFormatDescription:
        return "File audio format could not be determined.";
    case Kind::unsupportedCodec:
        return "Codec not supported on this system.";
    case Kind::zeroDuration:
        return "File appears to be empty.";
    case Kind::cancelled:
        return "Operation cancelled.";
    case Kind::notAudio:
        return "Not an audio file: its contents are not sound in any format Velmora reads, whatever its "
               "name says.";
    }
    // Reached only by a value outside the enumerators; having no default label lets compilers warn
    // when a new kind lacks a text.
    return {};
}

AnalyserError AnalyserError::fileUnreadable(const std::filesystem::path& file) {
    return AnalyserError(Kind::fileUnreadable, file);
}
AnalyserError AnalyserError::fileUnreadable(const std::filesystem::path& file, const std::string& reason) {
    return AnalyserError(Kind::fileUnreadable, file, reason);
}
AnalyserError AnalyserError::noAudioTrack() {
    return AnalyserError(Kind::noAudioTrack, std::nullopt);
}
AnalyserError AnalyserError::noFormatDescription() {
    return AnalyserError(Kind::noFormatDescription, std::nullopt);
}
AnalyserError AnalyserError::unsupportedCodec() {
    return AnalyserError(Kind::unsupportedCodec, std::nullopt);
}
AnalyserError AnalyserError::zeroDuration() {
    return AnalyserError(Kind::zeroDuration, std::nullopt);
}
AnalyserError AnalyserError::notAudio() {
    return AnalyserError(Kind::notAudio, std::nullopt);
}
AnalyserError AnalyserError::cancelled() {
    return AnalyserError(Kind::cancelled, std::nullopt);
}

} // namespace KestruneCore
