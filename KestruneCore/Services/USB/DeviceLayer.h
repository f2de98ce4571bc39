#pragma once

// What the drive enumerator and the drive rules need to know about block devices, as one
// small interface: libudev and sysfs behind it on a running system (UdevDeviceLayer), a folder
// laid out like sysfs and the udev database in tests and benchmarks (SysfsTreeDeviceLayer).
// Every call may do device I/O: keep them off the GUI thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KestruneCore {

// One block device (whole disk or partition) as the system describes it at one moment.
struct BlockDevice {
    std::string name;      // kernel name: "sdb", "sdb1"
    std::string devNumber; // "major:minor"
    bool isPartition = false;
    // udev properties: the kernel's uevent keys plus those of the udev database.
    std::map<std::string, std::string> properties;
    // Whether the udev database knows the device (false where no udev daemon runs).
    bool hasUdevEntry = false;
    // sysfs attributes by relative name ("size", "ro", "removable", "queue/logical_block_size",
    // "device/vendor", …; of a partition only "dev", "size" and "partition"), trailing line break
    // removed; absent when unreadable.
    std::map<std::string, std::string> attributes;
    // The nearest USB device ancestor in sysfs, and its "speed" attribute when readable (whole
    // disks only: a partition's bus is its disk's).
    bool hasUSBAncestor = false;
    std::optional<std::string> usbSpeed;
    // Partition names of a whole disk in partition-number order; absent when not listable.
    std::optional<std::vector<std::string>> partitions;
    // Devices stacked on this one (device-mapper, RAID, LVM).
    std::vector<std::string> holders;

    std::optional<std::string> property(const std::string& key) const;
    std::optional<std::string> attribute(const std::string& key) const;
};

// One line of a mountinfo table.
struct MountEntry {
    std::string devNumber; // "major:minor"
    std::string root;      // the mounted folder inside the filesystem ("/" for a whole volume)
    std::filesystem::path mountPoint;
    std::string fsType;
    std::string source;
};

struct DeviceEvent {
    enum class Action { add, change, remove };
    Action action = Action::add;
    std::string name; // kernel name of the device the event is about
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    // Every block device the system knows now.
    virtual std::vector<std::string> blockDeviceNames() = 0;
    virtual std::optional<BlockDevice> device(const std::string& name) = 0;
    // The first `size` bytes of the device; nullopt when it cannot be read (no read right on
    // the node, the usual case for a normal user) or comes back short.
    virtual std::optional<std::vector<std::uint8_t>> readStart(const std::string& name, std::size_t size) = 0;
    // The current mount table. Reading it also acknowledges a pending mount notification.
    virtual std::vector<MountEntry> mountTable() = 0;
    // Kernel names of the block devices in use as swap.
    virtual std::vector<std::string> swapDevices() = 0;
    // Bytes available to unprivileged users on the volume mounted at `mountPoint`.
    virtual std::optional<std::int64_t> availableBytes(const std::filesystem::path& mountPoint) = 0;

    // Readable when device events are waiting (-1: no events will come).
    virtual int deviceEventFd() const = 0;
    // The waiting events, oldest first; never blocks.
    virtual std::vector<DeviceEvent> readDeviceEvents() = 0;
    // Signals with `mountEventPollFlags()` (or POLLERR) when the mount table changed (-1: never).
    virtual int mountEventFd() const = 0;
    // POLLPRI for /proc/self/mountinfo, which always polls readable; POLLIN for an eventfd.
    virtual short mountEventPollFlags() const = 0;
};

// Parses a /proc/<pid>/mountinfo text; octal escapes (\040) in paths are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// Decodes udev's \xHH escapes (ID_VENDOR_ENC, ID_FS_LABEL_ENC).
std::string decodeUdevEscapes(std::string_view text);

} // namespace KestruneCore
