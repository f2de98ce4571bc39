#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

namespace KestruneCore {

// The optional diagnostic attachment of a bug report: the last lines of the newest debug log,
// each masked, capped in size. Only reads: it never creates, changes or deletes a file, and it
// reads only the end of the file, however long the log has grown.
namespace LogAttachmentBuilder {

inline constexpr std::size_t kDefaultMaxLines = 5000;
inline constexpr std::size_t kMaxCharacters = 512000;

// Who the log must not give away.
struct Redaction {
    std::string homeFolder;
    std::string loginName;
    static Redaction current();
};

// "debug.log" with the last `maxLines` lines of the newest "debug-*.log" in `logsFolder`
// (split at line feeds; a final line feed leaves a final empty line), every line masked, then
// cut to its last 512000 characters starting at a line. None when there is no such file or it
// cannot be read as UTF-8.
std::optional<LogAttachment> attachDebugLog(std::size_t maxLines, const std::filesystem::path& logsFolder,
                                            const Redaction& redaction = Redaction::current());
// The same in the debug log's own folder.
std::optional<LogAttachment> attachDebugLog(std::size_t maxLines);

// The visible "debug-*.log" with the latest modification time (the first listed among equals).
std::optional<std::filesystem::path> newestDebugLog(const std::filesystem::path& folder);

// One line with user folders, paths, e-mail and IP addresses, long hexadecimal strings, the
// home folder and the login name masked.
std::string redact(std::string_view line, const Redaction& redaction);

} // namespace LogAttachmentBuilder

} // namespace KestruneCore
