#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <poll.h>

#include "KestruneCore/Services/USB/DeviceLayer.h"

namespace KestruneCore {

// Block devices read from a folder laid out like the running system: sys/class/block/<name>
// links into sys/devices/…, the udev database in run/udev/data/b<major>:<minor>, the mount
// table in proc/self/mountinfo, swaps in proc/swaps and device nodes (or images) in dev/.
// Events are posted by whoever changes the tree (tests, the benchmark), not watched for.
class SysfsTreeDeviceLayer : public DeviceLayer {
public:
    explicit SysfsTreeDeviceLayer(std::filesystem::path root);
    ~SysfsTreeDeviceLayer() override;

    const std::filesystem::path& root() const { return root_; }

    // Queues a device event and wakes the event fd.
    void postDeviceEvent(DeviceEvent event);
    // Tells the watcher that proc/self/mountinfo changed.
    void postMountChange();

    std::vector<std::string> blockDeviceNames() override;
    std::optional<BlockDevice> device(const std::string& name) override;
    std::optional<std::vector<std::uint8_t>> readStart(const std::string& name, std::size_t size) override;
    std::vector<MountEntry> mountTable() override;
    std::vector<std::string> swapDevices() override;
    std::optional<std::int64_t> availableBytes(const std::filesystem::path& mountPoint) override;
    int deviceEventFd() const override { return deviceFd_; }
    std::vector<DeviceEvent> readDeviceEvents() override;
    int mountEventFd() const override { return mountFd_; }
    short mountEventPollFlags() const override { return POLLIN; }

private:
    std::filesystem::path root_;
    int deviceFd_ = -1;
    int mountFd_ = -1;
    std::mutex mutex_;
    std::deque<DeviceEvent> events_;
};

} // namespace KestruneCore
