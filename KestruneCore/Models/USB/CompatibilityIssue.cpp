/*
 * Ties the severities, fixes and kinds of a lint finding to their text names through fixed tables.
 */
#include "KestruneCore/Models/USB/CompatibilityIssue.h"

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

namespace {
// Serves both directions, so writing and reading a severity use the same spelling.
constexpr coding::EnumTable<Severity, 3> kSeverityNames = {{
    {Severity::dealBreaker, "dealBreaker"},
    {Severity::warning, "warning"},
    {Severity::info, "info"},
}};

constexpr coding::EnumTable<SuggestedFix::Case, 7> kFixNames = {{
    {SuggestedFix::Case::renameToASCII, "renameToASCII"},
    {SuggestedFix::Case::stripLeadingDot, "stripLeadingDot"},
    {SuggestedFix::Case::trimTrailingWhitespace, "trimTrailingWhitespace"},
    {SuggestedFix::Case::excludeFromExport, "excludeFromExport"},
    {SuggestedFix::Case::reformatToExFAT, "reformatToExFAT"},
    {SuggestedFix::Case::reformatToFAT32, "reformatToFAT32"},
    {SuggestedFix::Case::manualOnly, "manualOnly"},
}};

// Indexed like the IssueKind alternatives.
constexpr std::array<std::string_view, std::variant_size_v<IssueKind>> kKindNames = {
    "nonAsciiFilename",  "emojiInFilename",     "leadingDotFilename",   "trailingWhitespaceFilename",
    "pathTooLong",       "folderDepthExceeded", "folderFanoutExceeded", "fat32FileTooLarge",
    "malformedWAVChunk", "taglibID3Bug",        "codecUnsupported"};
} // namespace

// The variant's index picks the name: FAT32FileTooLarge is alternative 7, counted from 0, and
// gives "fat32FileTooLarge". The compiler does not check the order, so moving an alternative
// without its name would mislabel findings, and adding one without a name would yield an empty
// text.
std::string caseName(const IssueKind& kind) {
    return std::string(kKindNames[kind.index()]);
}

std::string toString(Severity value) {
    return coding::enumToString(kSeverityNames, value);
}
std::optional<Severity> severityFromString(std::string_view raw) {
    return coding::enumFromString(kSeverityNames, raw);
}
std::string toString(SuggestedFix::Case value) {
    return coding::enumToString(kFixNames, value);
}

} // namespace KestruneCore
