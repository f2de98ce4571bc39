/*
 * Decides from names, udev properties and sysfs attributes which disks count as USB sticks, and
 * which of those may be erased. The name, bus and size checks are pure functions of a name or a
 * BlockDevice, and isListable() joins them for listing. refusalReason() repeats them one by one so
 * that each failure has its own message, then reads partitions, mounts and swap from the
 * DeviceLayer to see whether the disk is in use.
 */
#include "KestruneCore/Services/USB/DriveRules.h"

#include <algorithm>
#include <charconv>

namespace KestruneCore {

namespace {
bool isLowerLetter(char c) {
    return c >= 'a' && c <= 'z';
}

// Returns 0 for no match. At least one letter must follow "sd": "sdb1" gives 3, "sd" gives 0.
std::size_t wholeDiskPrefixLength(std::string_view name) {
    if (name.substr(0, 2) != "sd")
        return 0;
    std::size_t n = 2;
    while (n < name.size() && isLowerLetter(name[n]))
        ++n;
    return n > 2 ? n : 0;
}
} // namespace

bool DriveRules::isWholeDiskName(std::string_view name) {
    const std::size_t n = wholeDiskPrefixLength(name);
    return n > 0 && n == name.size();
}

// Names of other devices come back as they are, so callers must still pass the result to
// isWholeDiskName().
std::string DriveRules::wholeDiskName(std::string_view name) {
    const std::size_t n = wholeDiskPrefixLength(name);
    return std::string(n > 0 ? name.substr(0, n) : name);
}

bool DriveRules::isOnUSBBus(const BlockDevice& device) {
    // A present ID_BUS decides alone, even against a USB ancestor.
    if (auto bus = device.property("ID_BUS"))
        return *bus == "usb";
    return device.hasUSBAncestor;
}

std::optional<std::int64_t> DriveRules::mediumBytes(const BlockDevice& device) {
    auto size = device.attribute("size");
    std::int64_t sectors = 0;
    // The upper bound keeps the multiplication from overflowing. For example, 60062500 sectors
    // give 30752000000 bytes. Zero is a valid answer and means no medium, unlike nullopt.
    if (!size || std::from_chars(size->data(), size->data() + size->size(), sectors).ec != std::errc() ||
        sectors < 0 || sectors > INT64_MAX / 512)
        return std::nullopt;
    return sectors * 512;
}

bool DriveRules::isListable(const BlockDevice& device) {
    return isWholeDiskName(device.name) && !device.isPartition && isOnUSBBus(device) &&
           mediumBytes(device).value_or(0) >= 1;
}

const std::vector<std::string>& DriveRules::systemMountPoints() {
    static const std::vector<std::string> points = {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"};
    return points;
}

std::optional<std::string> DriveRules::refusalReason(DeviceLayer& layer, const std::string& name) {
    if (!isWholeDiskName(name))
        return "Not a whole disk: " + name;
    auto disk = layer.device(name);
    if (!disk)
        return "No such disk: " + name;
    if (disk->isPartition)
        return "Not a whole disk: " + name;
    if (!isOnUSBBus(*disk))
        return name + " is not on the USB bus.";
    if (mediumBytes(*disk).value_or(0) < 1)
        return name + " has no medium.";
    // One of the two signs is enough: many USB hard disks report removable as 0 but have a USB
    // ancestor.
    if (disk->attribute("removable") != "1" && !disk->hasUSBAncestor)
        return name + " is neither removable nor hot-pluggable.";

    // The disk itself is a member too, since a filesystem or swap area can sit on it without a
    // partition table.
    std::vector<BlockDevice> members{*disk};
    for (const auto& partitionName : disk->partitions.value_or(std::vector<std::string>{})) {
        auto partition = layer.device(partitionName);
        // A partition that cannot be read might be in use, so it refuses the whole disk.
        if (!partition)
            return "Cannot read partition " + partitionName + ".";
        members.push_back(std::move(*partition));
    }
    const auto mounts = layer.mountTable();
    const auto swaps = layer.swapDevices();
    const auto& systemPoints = systemMountPoints();
    for (const auto& member : members) {
        if (!member.holders.empty())
            return member.name + " is in use by " + member.holders.front() + ".";
        if (std::find(swaps.begin(), swaps.end(), member.name) != swaps.end())
            return member.name + " is in use as swap.";
        for (const auto& mount : mounts) {
            if (mount.devNumber != member.devNumber || member.devNumber.empty())
                continue;
            // Only exact mount points count: "/home" refuses, while a stick mounted at
            // "/media/stick" does not.
            if (std::find(systemPoints.begin(), systemPoints.end(), mount.mountPoint.string()) !=
                systemPoints.end())
                return member.name + " holds a system filesystem mounted at " + mount.mountPoint.string() +
                       ".";
        }
    }
    return std::nullopt;
}

} // namespace KestruneCore
