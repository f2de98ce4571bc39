#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/USB/CompatibilityIssue.h"

namespace KestruneCore {

// Judges where a file lies on the stick: the length of its path and its folder depth below
// the mount point, and (applied by the scan) how many audio files share one folder.
class PathLinter {
public:
    static constexpr std::int64_t maxPathBytes = 255;
    static constexpr std::int64_t maxFolderDepth = 8;
    static constexpr std::int64_t maxFilesPerFolder = 10000;

    // 0 to 2 findings: path longer than 255 UTF-8 bytes, deeper than 8 folders.
    std::vector<CompatibilityIssue> checkPath(const std::filesystem::path& fileURL,
                                              const std::filesystem::path& mountRoot) const;
    // A finding about the folder when it directly holds more than 10,000 audio files.
    std::optional<CompatibilityIssue> fanoutIssue(const std::filesystem::path& folder,
                                                  std::int64_t count) const;

    // The file's path below the mount point, without leading slashes; its whole path when it
    // does not lie below it. "." and ".." segments are resolved first.
    static std::string relativePath(const std::filesystem::path& fileURL,
                                    const std::filesystem::path& mountRoot);
    // The non-empty pieces between slashes.
    static std::vector<std::string> pathComponents(const std::string& path);
};

} // namespace KestruneCore
