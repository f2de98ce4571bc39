#pragma once

#include <cstdint>
#include <string>

#include "KestruneCore/Models/USB/FormatPreset.h"
#include "KestruneCore/Models/USB/USBDrive.h"

namespace KestruneCore {

struct FormatCoordinatorRequest {
    USBDrive drive;
    FormatPreset preset;
    std::string volumeName; // as typed; plays no part in the guard
};

struct FormatGuardOutcome {
    enum class Case { warnAndAsk, refuse, proceed };
    Case kind = Case::proceed;
    std::string message; // empty for proceed

    static FormatGuardOutcome warnAndAsk(std::string m) { return {Case::warnAndAsk, std::move(m)}; }
    static FormatGuardOutcome refuse(std::string m) { return {Case::refuse, std::move(m)}; }
    static FormatGuardOutcome proceed() { return {Case::proceed, {}}; }
    bool operator==(const FormatGuardOutcome&) const = default;
};

// The application's policy check before a drive is erased. Stateless; any thread. The helper
// checks the request again on its own side.
class FormatCoordinator {
public:
    // First matching rule wins: internal drive, over the preset's hard limit, FAT32 on a drive
    // whose logical sectors are not 512 bytes (refusals); over the warning threshold (warning).
    // Limits compare strictly: a drive exactly as large as a limit passes it.
    FormatGuardOutcome guardCheck(const FormatCoordinatorRequest& request) const;
    // The cluster size a format request carries: always 0, the tool chooses.
    std::int64_t clusterSizeOverride(const USBDrive& drive, const FormatPreset& preset) const;
};

} // namespace KestruneCore
