#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneSupport/Date.h"

namespace KestruneCore {

// A file's identity: path, size and modification time. The scan cache is keyed by it.
struct FileFingerprint {
    // Lexically normalised absolute path. Paths are bytes on Linux: NFC and NFD names are
    // two different files, so paths compare bytewise.
    std::string absolutePath{};
    std::int64_t size = 0;
    // Whole milliseconds (see read), so that an identity rebuilt from the database's
    // millisecond text equals a fresh read of the unchanged file.
    KestruneSupport::Date mtime{};

    // Identity of a regular file (symbolic links are not followed and give nullopt);
    // nullopt for anything that cannot be read. Never throws.
    static std::optional<FileFingerprint> read(const std::filesystem::path& path);

    bool operator==(const FileFingerprint&) const = default;
};

// The modification time as read() quantises it: floored to whole milliseconds.
KestruneSupport::Date fileModificationDate(std::int64_t seconds, std::int64_t nanoseconds);

template <class J> void to_json(J& j, const FileFingerprint& f);
template <class J> void from_json(const J& j, FileFingerprint& f);

} // namespace KestruneCore

template <> struct std::hash<KestruneCore::FileFingerprint> {
    std::size_t operator()(const KestruneCore::FileFingerprint& f) const noexcept;
};
