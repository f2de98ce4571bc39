/*
 * Judges a drive and preset pair by the values in the request alone, without touching the device.
 * Refusals are tested before the warning, so a drive that breaks a hard rule never gets as far as
 * a question the user could confirm.
 */
#include "KestruneCore/Services/USB/FormatCoordinator.h"

#include "KestruneSupport/ByteCountFormatter.h"

namespace KestruneCore {

FormatGuardOutcome FormatCoordinator::guardCheck(const FormatCoordinatorRequest& request) const {
    const USBDrive& drive = request.drive;
    const FormatPreset& preset = request.preset;
    const std::int64_t total = drive.totalCapacityBytes;
    if (drive.isInternal)
        return FormatGuardOutcome::refuse("Internal drives can never be formatted by Velmora.");
    // A preset without a limit skips this rule.
    if (preset.maxDriveCapacityBytes && total > *preset.maxDriveCapacityBytes)
        return FormatGuardOutcome::refuse(
            "This preset only supports drives up to " +
            KestruneSupport::ByteCountFormatter::fileStyle(*preset.maxDriveCapacityBytes) +
            ". The selected drive is " + KestruneSupport::ByteCountFormatter::fileStyle(total) + ".");
    // Applies to FAT32 targets only; other filesystems pass with any sector size.
    if (drive.logicalSectorSize != 512 && preset.targetFilesystem == FilesystemArg::fat32)
        return FormatGuardOutcome::refuse(
            "This drive reports 4K logical sectors. Pioneer firmware older than "
            "CDJ-3000 cannot read 4Kn drives.");
    // With a limit of 64 GB and a threshold of 32 GB, a 64 GB drive passes the limit and asks
    // here.
    if (preset.warnAbove && total > *preset.warnAbove)
        return FormatGuardOutcome::warnAndAsk(
            "Pioneer NXS / NXS2 browsing slows down above " +
            KestruneSupport::ByteCountFormatter::fileStyle(*preset.warnAbove) +
            " on FAT32. Consider exFAT instead.");
    return FormatGuardOutcome::proceed();
}

std::int64_t FormatCoordinator::clusterSizeOverride(const USBDrive&, const FormatPreset&) const {
    return 0;
}

} // namespace KestruneCore
