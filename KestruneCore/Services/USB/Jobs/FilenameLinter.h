#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"

namespace KestruneCore {

// Judges the characters of a file's name (not of its folders) against DJ player firmware:
// emoji or other non-ASCII characters, a leading dot, blanks before the extension.
class FilenameLinter {
public:
    // 0 to 3 findings: emoji (deal-breaker) or non-ASCII (warning), never both; then a leading
    // dot; then trailing whitespace.
    std::vector<CompatibilityIssue> check(const std::filesystem::path& fileURL) const;

    // The ASCII name offered for renaming: transliterated to Latin, diacritics removed,
    // everything else outside ASCII dropped, blanks trimmed, "track" when nothing is left; the
    // extension is kept as it was.
    static std::string asciiProposal(std::string_view name);

    // The platform's split: the extension follows the last ".", unless that "." starts the name
    // (".DS_Store" has none).
    struct NameParts {
        std::string stem;
        std::optional<std::string> extension;
    };
    static NameParts splitExtension(std::string_view name);
};

} // namespace KestruneCore
