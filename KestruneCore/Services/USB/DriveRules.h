#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Services/USB/DeviceLayer.h"

namespace KestruneCore {

// Which block devices are external USB sticks. The enumerator lists by these rules, and the
// format helper applies the stricter `refusalReason` itself before it touches a disk.
class DriveRules {
public:
    // A whole SCSI-class disk name: "sdb", "sdaa" ("^sd[a-z]+$"). Loop, device-mapper, RAID,
    // zram, NVMe and MMC devices never qualify.
    static bool isWholeDiskName(std::string_view name);
    // The whole disk a name belongs to: the leading "sd[a-z]+" ("sdb1" -> "sdb"); a name that
    // does not start that way is returned unchanged.
    static std::string wholeDiskName(std::string_view name);
    // ID_BUS=usb; where udev says nothing about the bus, a USB device among the sysfs ancestors.
    static bool isOnUSBBus(const BlockDevice& device);
    // sysfs "size" (always in 512-byte units) in bytes; nullopt when unreadable.
    static std::optional<std::int64_t> mediumBytes(const BlockDevice& device);
    // A whole disk on the USB bus with a medium of at least one byte.
    static bool isListable(const BlockDevice& device);

    // Mount points that make a disk part of the running system.
    static const std::vector<std::string>& systemMountPoints();
    // Why the helper must not format or verify `name`, or nullopt when it may: it must be a
    // listable, removable or hot-pluggable whole disk with no holders (device-mapper, RAID,
    // LVM) and no partition mounted as a system filesystem or used as swap.
    static std::optional<std::string> refusalReason(DeviceLayer& layer, const std::string& name);
};

} // namespace KestruneCore
