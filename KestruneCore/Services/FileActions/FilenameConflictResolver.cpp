/*
 * Builds destination names that avoid a clash by putting a suffix in brackets between base name
 * and extension. Both append functions decorate the name through the same split; only the counter
 * version asks whether a name is taken, through a callback given by the caller.
 */
#include "KestruneCore/Services/FileActions/FilenameConflictResolver.h"

#include <fmt/format.h>

namespace KestruneCore::FilenameConflictResolver {

NameParts split(std::string_view filename) {
    const auto dot = filename.rfind('.');
    // A leading dot is part of the name: ".hidden" with suffix "1" becomes ".hidden (1)", while
    // "Live.at.home.flac" becomes "Live.at.home (1).flac".
    if (dot == std::string_view::npos || dot == 0)
        return {std::string(filename), {}};
    return {std::string(filename.substr(0, dot)), std::string(filename.substr(dot + 1))};
}

std::string decoratedName(std::string_view filename, std::string_view suffix) {
    const NameParts parts = split(filename);
    if (parts.extension.empty())
        return fmt::format("{} ({})", parts.base, suffix);
    return fmt::format("{} ({}).{}", parts.base, suffix, parts.extension);
}

std::filesystem::path appendTimestamp(const std::filesystem::path& destDir, std::string_view originalFilename,
                                      KestruneSupport::Date at) {
    return destDir / decoratedName(originalFilename, KestruneSupport::formatLocal(at, "%Y-%m-%d %H-%M-%S"));
}

std::filesystem::path appendCounter(const std::filesystem::path& destDir, std::string_view originalFilename,
                                    const std::function<bool(const std::filesystem::path&)>& exists) {
    std::filesystem::path plain = destDir / std::string(originalFilename);
    if (!exists(plain))
        return plain;
    // The loop has no upper limit; it ends only when `exists` returns false for some candidate.
    for (unsigned long long n = 1;; ++n) {
        std::filesystem::path candidate = destDir / decoratedName(originalFilename, std::to_string(n));
        if (!exists(candidate))
            return candidate;
    }
}

} // namespace KestruneCore::FilenameConflictResolver
