#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Models/USB/FormatHelperProtocol.h"
#include "KestruneCore/Models/USB/USBDrive.h"

namespace KestruneCore {

// One way of preparing a stick for a family of DJ players. There are exactly four, fixed here;
// presets are never stored, sent to the helper or read from a file.
struct FormatPreset {
    std::string id;
    std::string displayName;
    std::string description;
    FilesystemArg targetFilesystem;
    PartitionScheme targetPartitionScheme;
    // 0 in every preset: the cluster size a request carries comes from the format guard.
    std::int64_t defaultClusterSizeBytes;
    // Hard limit: the guard refuses a larger drive.
    std::optional<std::int64_t> maxDriveCapacityBytes;
    // Soft limit: the guard warns about a larger drive.
    std::optional<std::int64_t> warnAbove;

    static const FormatPreset& pioneerModern();
    static const FormatPreset& pioneerMixed();
    static const FormatPreset& denonPrime();
    static const FormatPreset& pioneerLegacyCDJ1000();
    // The rows of the format sheet, in this order: modern, mixed, Denon, legacy.
    static std::vector<FormatPreset> all();

    bool operator==(const FormatPreset&) const = default;
};

} // namespace KestruneCore

template <> struct std::hash<KestruneCore::FormatPreset> {
    std::size_t operator()(const KestruneCore::FormatPreset& preset) const noexcept;
};
