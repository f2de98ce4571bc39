#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "KestruneSupport/Date.h"

namespace KestruneCore::FilenameConflictResolver {

// A file name split at its last full stop: "Live.at.home.flac" -> ("Live.at.home", "flac").
// A name without a full stop, or whose only full stop starts it (".hidden"), has no extension.
struct NameParts {
    std::string base;
    std::string extension;
};
NameParts split(std::string_view filename);

// "{base} ({suffix}).{ext}", or "{base} ({suffix})" without an extension.
std::string decoratedName(std::string_view filename, std::string_view suffix);

// The name with the local time "yyyy-MM-dd HH-mm-ss" inserted before the extension, inside
// `destDir`. Tests nothing on disk.
std::filesystem::path appendTimestamp(const std::filesystem::path& destDir, std::string_view originalFilename,
                                      KestruneSupport::Date at);

// The plain name inside `destDir` when `exists` says it is free, else the first free
// "{base} (n).{ext}" for n = 1, 2, 3 ...
std::filesystem::path appendCounter(const std::filesystem::path& destDir, std::string_view originalFilename,
                                    const std::function<bool(const std::filesystem::path&)>& exists);

} // namespace KestruneCore::FilenameConflictResolver
