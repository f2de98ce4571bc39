#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace KestruneSupport {

// A path is bytes; the stores that hold text (JSON receipts and journal entries, the debug and scan
// logs, bookmarks) need text. Every such store keeps a path through this pair, so that a file
// named in Latin-1, one whose name holds bytes no encoding gives, or one with a line break in its
// name is kept and found again like any other.
//
// A path that is valid UTF-8 without control characters is kept as it is, so what the stores held
// before reads as before. Any other path (and one that would itself read as a URL) is kept as its
// percent-encoded file URL, "file:///Music/caf%E9.mp3", or "file:caf%E9.mp3" for a relative
// one: printable ASCII, one line, every byte recoverable.
std::string storedPathText(const std::filesystem::path& path);
// The path that a stored text names: a text in the form storedPathText gives decoded, any other
// text (a path kept before, a name that merely starts with "file:") as it is.
std::filesystem::path pathFromStoredText(std::string_view text);

// The path as a user reads it: bytes that are not UTF-8 as U+FFFD, and line breaks and other
// control characters as their visible symbols (a line feed as U+240A), so that a name never
// spills over a line of its own.
std::string displayPathText(const std::filesystem::path& path);
// The same for a text that may hold such a path (an error message).
std::string displayText(std::string_view text);

} // namespace KestruneSupport
