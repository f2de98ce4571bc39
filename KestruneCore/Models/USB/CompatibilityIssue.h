#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// What a lint finding says is wrong, with the numbers it measured.
namespace IssueKinds {
struct NonAsciiFilename {
    bool operator==(const NonAsciiFilename&) const = default;
};
struct EmojiInFilename {
    bool operator==(const EmojiInFilename&) const = default;
};
struct LeadingDotFilename {
    bool operator==(const LeadingDotFilename&) const = default;
};
struct TrailingWhitespaceFilename {
    bool operator==(const TrailingWhitespaceFilename&) const = default;
};
struct PathTooLong {
    std::int64_t actual = 0; // UTF-8 bytes relative to the drive root
    std::int64_t max = 0;
    bool operator==(const PathTooLong&) const = default;
};
struct FolderDepthExceeded {
    std::int64_t actual = 0; // folder levels above the file name
    std::int64_t max = 0;
    bool operator==(const FolderDepthExceeded&) const = default;
};
struct FolderFanoutExceeded {
    std::filesystem::path folder;
    std::int64_t count = 0; // audio files directly in the folder
    std::int64_t max = 0;
    bool operator==(const FolderFanoutExceeded&) const = default;
};
struct FAT32FileTooLarge {
    std::int64_t size = 0;
    bool operator==(const FAT32FileTooLarge&) const = default;
};
struct MalformedWAVChunk {
    std::string reason;
    bool operator==(const MalformedWAVChunk&) const = default;
};
struct TaglibID3Bug {
    bool operator==(const TaglibID3Bug&) const = default;
};
// Not produced by any linter here; kept for the card's vocabulary.
struct CodecUnsupported {
    std::string codec;
    std::string profileName;
    bool operator==(const CodecUnsupported&) const = default;
};
} // namespace IssueKinds

using IssueKind =
    std::variant<IssueKinds::NonAsciiFilename, IssueKinds::EmojiInFilename, IssueKinds::LeadingDotFilename,
                 IssueKinds::TrailingWhitespaceFilename, IssueKinds::PathTooLong,
                 IssueKinds::FolderDepthExceeded, IssueKinds::FolderFanoutExceeded,
                 IssueKinds::FAT32FileTooLarge, IssueKinds::MalformedWAVChunk, IssueKinds::TaglibID3Bug,
                 IssueKinds::CodecUnsupported>;

// The case name ("nonAsciiFilename", "fat32FileTooLarge", …).
std::string caseName(const IssueKind& kind);

// dealBreaker: a player rejects, hides or fails to load the file; warning: it may misbehave.
enum class Severity { dealBreaker, warning, info };
std::string toString(Severity value);
std::optional<Severity> severityFromString(std::string_view raw);

struct SuggestedFix {
    enum class Case {
        renameToASCII, // to `proposed`
        stripLeadingDot,
        trimTrailingWhitespace,
        excludeFromExport,
        reformatToExFAT,
        reformatToFAT32,
        manualOnly,
    };
    Case fix = Case::manualOnly;
    std::string proposed; // renameToASCII only

    static SuggestedFix renameToASCII(std::string proposed) {
        return {Case::renameToASCII, std::move(proposed)};
    }
    static SuggestedFix of(Case c) { return {c, {}}; }

    bool operator==(const SuggestedFix&) const = default;
};
std::string toString(SuggestedFix::Case value);

// One finding about one file (or, for the fan-out rule, one folder).
struct CompatibilityIssue {
    KestruneSupport::UUID id; // fresh for every finding: equal fields with another id are another issue
    std::filesystem::path fileURL;
    IssueKind kind;
    Severity severity = Severity::warning;
    std::optional<SuggestedFix> suggestedFix;
    std::string detail;

    bool isDealBreaker() const { return severity == Severity::dealBreaker; }
    bool operator==(const CompatibilityIssue&) const = default;
};

// One lint run over one drive.
struct CompatibilityReport {
    std::string driveID;
    std::int64_t scannedFileCount = 0;
    std::vector<CompatibilityIssue> issues; // fan-out findings first, then per file
    double scanDuration = 0;                // seconds
    std::vector<std::string> scannedAgainstProfileNames;
};

} // namespace KestruneCore
