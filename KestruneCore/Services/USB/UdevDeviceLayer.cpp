/*
 * Answers device queries from libudev, with sysfs and /proc filling in the rest. The constructor
 * opens one udev context, a monitor for block events and a descriptor on the mount table; the
 * latter two are handed out for polling and live as long as the object. A failure in setup does
 * not throw: the members concerned stay null or negative, and the methods answer with empty
 * results or another way of reading. After a wake the caller drains the monitor with
 * readDeviceEvents or rereads the mounts with mountTable.
 */
#include "KestruneCore/Services/USB/UdevDeviceLayer.h"

#include <cerrno>
#include <fcntl.h>
#include <libudev.h>
#include <memory>
#include <unistd.h>

#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/SysfsReading.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {
// Lets unique_ptr drop the libudev reference on every return path; unique_ptr does not call it for
// null.
struct DeviceUnref {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
struct EnumerateUnref {
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
};
using DevicePtr = std::unique_ptr<udev_device, DeviceUnref>;

// Rewinds first, because the descriptor stays open between calls and would otherwise still stand
// at the end of the previous read. A read error ends the loop and returns the text gathered so
// far.
std::string readAll(int fd) {
    std::string text;
    char buf[16384];
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return text;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}
} // namespace

UdevDeviceLayer::UdevDeviceLayer() : udev_(udev_new()) {
    if (udev_) {
        // Without a udev daemon (containers) no event ever arrives; the list then stays as
        // the first enumeration found it.
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        // The filter is added before receiving is enabled, so events of other subsystems are not
        // queued. If either step fails, monitorFd_ stays -1 and the poller gets no descriptor.
        if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) >= 0 &&
            udev_monitor_enable_receiving(monitor_) >= 0)
            monitorFd_ = udev_monitor_get_fd(monitor_);
    }
    // Held open for the object's lifetime because the kernel reports mount changes by poll on an
    // open mountinfo descriptor.
    mountInfoFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

// monitorFd_ is not closed here: it belongs to the monitor and goes with its last reference.
UdevDeviceLayer::~UdevDeviceLayer() {
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
    if (mountInfoFd_ >= 0)
        ::close(mountInfoFd_);
}

std::vector<std::string> UdevDeviceLayer::blockDeviceNames() {
    std::vector<std::string> names;
    if (!udev_)
        return names;
    std::unique_ptr<udev_enumerate, EnumerateUnref> e(udev_enumerate_new(udev_));
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "block") < 0 ||
        udev_enumerate_scan_devices(e.get()) < 0)
        return names;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        // Entries are named by their sysfs path, of which only the last part is kept: a path
        // ending in /block/sdb gives "sdb".
        names.push_back(fs::path(udev_list_entry_get_name(entry)).filename().string());
    }
    return names;
}

std::optional<BlockDevice> UdevDeviceLayer::device(const std::string& name) {
    if (!udev_)
        return std::nullopt;
    DevicePtr dev(udev_device_new_from_subsystem_sysname(udev_, "block", name.c_str()));
    if (!dev)
        return std::nullopt;
    BlockDevice device;
    device.name = name;
    // Must come before the partition test further down, since it is what sets isPartition.
    sysfs::readDeviceFolder(udev_device_get_syspath(dev.get()), device);
    // The call can return a negative error code, so only a positive result counts as an entry.
    device.hasUdevEntry = udev_device_get_is_initialized(dev.get()) > 0;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(dev.get())) {
        const char* value = udev_list_entry_get_value(entry);
        // libudev may hand out a null value, from which a std::string must not be built.
        device.properties[udev_list_entry_get_name(entry)] = value ? value : "";
    }
    // The parent is owned by the child device: no unref. A partition's bus is its disk's.
    if (device.isPartition)
        return device;
    // The "usb_device" type skips the USB interface that lies between a disk and its device.
    // usbSpeed stays unset if the attribute cannot be read.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
        device.hasUSBAncestor = true;
        if (const char* speed = udev_device_get_sysattr_value(usb, "speed"))
            device.usbSpeed = speed;
    }
    return device;
}

std::optional<std::vector<std::uint8_t>> UdevDeviceLayer::readStart(const std::string& name,
                                                                    std::size_t size) {
    return fileio::readFileStart(fs::path("/dev") / name, size);
}

std::vector<MountEntry> UdevDeviceLayer::mountTable() {
    // Without the kept descriptor the table is read by opening the file anew, so mounts are still
    // found although changes cannot be polled.
    if (mountInfoFd_ < 0)
        return parseMountInfo(sysfs::readTextFile("/proc/self/mountinfo").value_or(""));
    return parseMountInfo(readAll(mountInfoFd_));
}

std::vector<std::string> UdevDeviceLayer::swapDevices() {
    return sysfs::parseSwaps(sysfs::readTextFile("/proc/swaps").value_or(""));
}

std::optional<std::int64_t> UdevDeviceLayer::availableBytes(const fs::path& mountPoint) {
    return sysfs::statvfsAvailable(mountPoint);
}

std::vector<DeviceEvent> UdevDeviceLayer::readDeviceEvents() {
    std::vector<DeviceEvent> events;
    if (!monitor_)
        return events;
    // The monitor's socket does not block: this returns once the queue is empty.
    while (DevicePtr dev{udev_monitor_receive_device(monitor_)}) {
        const char* action = udev_device_get_action(dev.get());
        const char* name = udev_device_get_sysname(dev.get());
        // Skipping here still releases the device, as `dev` is destroyed at the end of each pass.
        if (!action || !name)
            continue;
        const std::string a = action;
        // Actions other than these three, such as "bind" or "move", are dropped.
        if (a == "add")
            events.push_back({DeviceEvent::Action::add, name});
        else if (a == "change")
            events.push_back({DeviceEvent::Action::change, name});
        else if (a == "remove")
            events.push_back({DeviceEvent::Action::remove, name});
    }
    return events;
}

} // namespace KestruneCore
