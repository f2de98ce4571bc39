#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"
#include "KestruneCore/Models/USB/USBDrive.h"

namespace KestruneCore {

// One compatibility lint of a mounted stick: every audio file under the mount point (hidden
// items and everything below hidden folders left out, folder links not followed) goes through
// the four file linters in parallel chunks, folders with too many audio files are reported
// first, and files of 4 GiB or more are reported when the caller says the drive is FAT32.
// Reads only, and at most 8192 bytes of a file: files are opened without following links and
// without blocking, and only regular files are read, so a FIFO or a link loop named like an
// audio file cannot stall the lint. Blocks the caller: run it off the GUI thread.
class CompatibilityLinter {
public:
    static constexpr std::int64_t kFAT32MaxFileSize = std::int64_t{1} << 32;

    // "mp3", "wav", "aif", "aiff", "flac", "m4a", "aac", "ogg", "opus", "wma", "alac".
    static bool isAudioExtension(std::string_view lowerCaseExtension);

    // A lint stopped on request.
    class Cancelled : public std::runtime_error {
    public:
        Cancelled() : std::runtime_error("Cancelled") {}
    };

    // `profiles` is copied into the report and used for nothing else. Findings: fan-out
    // findings first (by folder), then each chunk's findings in file order. A stop request is
    // noticed between files and throws Cancelled.
    CompatibilityReport scan(const std::filesystem::path& driveMount, const std::string& driveID,
                             const std::vector<std::string>& profiles,
                             std::optional<Filesystem> filesystemForSizeCheck,
                             std::stop_token stop = {}) const;

    // The FAT32 size rule: a deal-breaker for a file of 4 GiB or more.
    std::optional<CompatibilityIssue> fat32SizeIssue(const std::filesystem::path& fileURL,
                                                     std::int64_t size) const;

    // The scan's chunks as [begin, end) index ranges: slices of max(1, count / 4) files, the
    // last one shorter (10 files: five chunks of 2; 101 files: four of 25 and one of 1).
    static std::vector<std::pair<std::size_t, std::size_t>> chunkRanges(std::size_t count);
};

} // namespace KestruneCore
