#pragma once

#include <poll.h>

#include "KestruneCore/Services/USB/DeviceLayer.h"

struct udev;
struct udev_monitor;

namespace KestruneCore {

// The running system: libudev for the list of block devices, their properties, their USB
// ancestor and hot-plug events; sysfs for attributes and partitions; /proc/self/mountinfo
// (polled for POLLPRI) for mounts; statvfs for free space; the device node for its first
// sector.
class UdevDeviceLayer : public DeviceLayer {
public:
    UdevDeviceLayer();
    ~UdevDeviceLayer() override;
    UdevDeviceLayer(const UdevDeviceLayer&) = delete;
    UdevDeviceLayer& operator=(const UdevDeviceLayer&) = delete;

    std::vector<std::string> blockDeviceNames() override;
    std::optional<BlockDevice> device(const std::string& name) override;
    std::optional<std::vector<std::uint8_t>> readStart(const std::string& name, std::size_t size) override;
    std::vector<MountEntry> mountTable() override;
    std::vector<std::string> swapDevices() override;
    std::optional<std::int64_t> availableBytes(const std::filesystem::path& mountPoint) override;
    int deviceEventFd() const override { return monitorFd_; }
    std::vector<DeviceEvent> readDeviceEvents() override;
    int mountEventFd() const override { return mountInfoFd_; }
    short mountEventPollFlags() const override { return POLLPRI; }

private:
    struct udev* udev_ = nullptr;
    struct udev_monitor* monitor_ = nullptr;
    int monitorFd_ = -1;
    int mountInfoFd_ = -1;
};

} // namespace KestruneCore
