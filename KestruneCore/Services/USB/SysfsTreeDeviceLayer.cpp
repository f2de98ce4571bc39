/*
 * Serves the device layer interface from a folder tree under root_, using the sysfs readers for
 * the parsing. Events come in through the post methods: a device event is queued under mutex_ and
 * then announced on deviceFd_, while a mount change carries no data and only rings mountFd_. A
 * watcher polls these descriptors and calls readDeviceEvents or mountTable, which take the rings
 * before they read. Device queries keep no cache, so each call sees the tree as it is at that
 * moment.
 */
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/SysfsReading.h"

namespace fs = std::filesystem;

namespace KestruneCore {

SysfsTreeDeviceLayer::SysfsTreeDeviceLayer(fs::path root)
    : root_(std::move(root)), deviceFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      mountFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SysfsTreeDeviceLayer::~SysfsTreeDeviceLayer() {
    ::close(deviceFd_);
    ::close(mountFd_);
}

void SysfsTreeDeviceLayer::postDeviceEvent(DeviceEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Rung after the push, so a reader woken by it finds the event already queued.
    fileio::ring(deviceFd_);
}

void SysfsTreeDeviceLayer::postMountChange() {
    fileio::ring(mountFd_);
}

std::vector<DeviceEvent> SysfsTreeDeviceLayer::readDeviceEvents() {
    // Taking the rings before the queue means an event posted in between leaves its own ring
    // behind. At worst that causes a wake with an empty list; the reverse order could swallow the
    // ring of an event still waiting.
    fileio::takeRings(deviceFd_);
    std::lock_guard lock(mutex_);
    std::vector<DeviceEvent> out(events_.begin(), events_.end());
    events_.clear();
    return out;
}

std::vector<std::string> SysfsTreeDeviceLayer::blockDeviceNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "sys/class/block", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

std::optional<BlockDevice> SysfsTreeDeviceLayer::device(const std::string& name) {
    // The class entry is a relative link into sys/devices, whose folders are no links: resolving
    // it lexically spares a lookup per path component.
    std::error_code ec;
    const fs::path link = root_ / "sys/class/block" / name;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return std::nullopt;
    // A target "../../devices/x/block/sdb" resolved against sys/class/block becomes
    // sys/devices/x/block/sdb. An absolute target is used as it stands, without root_ in front.
    const fs::path folder = target.is_absolute() ? target : (link.parent_path() / target).lexically_normal();
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    BlockDevice device;
    device.name = name;
    sysfs::readDeviceFolder(folder, device);
    device.properties = sysfs::readKeyValueFile(folder / "uevent");
    const fs::path database = root_ / "run/udev/data" / ("b" + device.devNumber);
    // Without a device number the path would end in a bare "b", hence the test for an empty one. A
    // device 8:16 is looked up as b8:16.
    if (auto text = sysfs::readTextFile(database); text && !device.devNumber.empty()) {
        device.hasUdevEntry = true;
        for (const auto& [key, value] : sysfs::readKeyValueFile(database)) {
            // Database lines are "E:KEY=VALUE"; other kinds (S:, L:, W:) are not properties.
            if (key.rfind("E:", 0) == 0)
                device.properties[key.substr(2)] = value;
        }
    }
    // A partition's bus is its disk's; only disks need the walk up.
    if (!device.isPartition)
        sysfs::readUSBAncestor(folder, (root_ / "sys/devices").lexically_normal(), device);
    return device;
}

std::optional<std::vector<std::uint8_t>> SysfsTreeDeviceLayer::readStart(const std::string& name,
                                                                         std::size_t size) {
    return fileio::readFileStart(root_ / "dev" / name, size);
}

std::vector<MountEntry> SysfsTreeDeviceLayer::mountTable() {
    // Taken before the read, so a change posted while the table is being read wakes the watcher
    // again.
    fileio::takeRings(mountFd_);
    return parseMountInfo(sysfs::readTextFile(root_ / "proc/self/mountinfo").value_or(""));
}

std::vector<std::string> SysfsTreeDeviceLayer::swapDevices() {
    return sysfs::parseSwaps(sysfs::readTextFile(root_ / "proc/swaps").value_or(""));
}

// The mount point is queried as given; root_ is not put in front of it.
std::optional<std::int64_t> SysfsTreeDeviceLayer::availableBytes(const fs::path& mountPoint) {
    return sysfs::statvfsAvailable(mountPoint);
}

} // namespace KestruneCore
