#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>

#include "DurudEzovoz/Exporter/ExportFormat.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// What a batch item does with its file.
namespace BatchOperations {
struct Read {
    bool operator==(const Read&) const = default;
};
// Replaces the file's tags with `info` as a whole.
struct Write {
    AudioFileInfo info;
    bool operator==(const Write&) const = default;
};
struct Strip {
    bool operator==(const Strip&) const = default;
};
// Writes the file's chapters as text to `outputURL`, creating it or replacing it whole.
struct ExportChapters {
    ExportFormat format;
    std::filesystem::path outputURL;
    bool operator==(const ExportChapters&) const = default;
};
// Reads chapters from `text` (the text itself, not a path) into the file.
struct ImportChapters {
    std::string text;
    ExportFormat format;
    bool operator==(const ImportChapters&) const = default;
};
} // namespace BatchOperations

using BatchOperation = std::variant<BatchOperations::Read, BatchOperations::Write, BatchOperations::Strip,
                                    BatchOperations::ExportChapters, BatchOperations::ImportChapters>;

// One unit of work: an audio file (mp3, m4a or m4b) and what to do with it.
struct BatchItem {
    std::filesystem::path url;
    BatchOperation operation;
    bool operator==(const BatchItem&) const = default;
};

} // namespace DurudEzovoz

// Feeds the path, the operation's position and its payload; a Write's info is left out (its texts
// compare under canonical equivalence), which equal items still hash alike under.
template <> struct std::hash<DurudEzovoz::BatchItem> {
    std::size_t operator()(const DurudEzovoz::BatchItem& item) const noexcept;
};
