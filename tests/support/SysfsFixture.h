#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VelmoraTest {

// A partition of a fake disk: its udev properties (ID_FS_TYPE, ID_PART_ENTRY_TYPE, …).
struct FakePartition {
    int number = 1;
    std::map<std::string, std::string> udev;
    std::int64_t sectors = 2048;
};

// A block device written the way the kernel and udev lay it out.
struct FakeDisk {
    std::string name;
    int major = 8;
    int minor = 0;
    std::int64_t sectors = 62'500'000; // 32 GB
    // The USB device's "speed" attribute; nullopt puts the disk on a SATA controller instead.
    std::optional<std::string> usbSpeed = "480";
    bool hasUdevEntry = true;
    std::map<std::string, std::string> udev; // properties of the udev database
    std::string removable = "1";
    std::string readOnly = "0";
    std::string logicalBlockSize = "512";
    // SCSI inquiry strings in sysfs (blank-padded as devices report them).
    std::string sysVendor = "Generic ";
    std::string sysModel = "Flash Disk      ";
    std::string sysRevision = "1.00";
    std::vector<FakePartition> partitions;
    // The node's first bytes (dev/<name>); none: the node cannot be read.
    std::optional<std::vector<std::uint8_t>> deviceStart;
};

// Builds and edits a tree that SysfsTreeDeviceLayer reads.
class SysfsTree {
public:
    explicit SysfsTree(std::filesystem::path root);
    const std::filesystem::path& root() const { return root_; }

    void addDisk(const FakeDisk& disk);
    void removeDisk(const std::string& name);
    // Replaces one udev property of a device (disk or partition) in the database.
    void setProperty(const std::string& device, const std::string& key, const std::string& value);
    void setSize(const std::string& device, std::int64_t sectors);
    // Adds or removes a line of proc/self/mountinfo.
    void mount(const std::string& device, const std::filesystem::path& point, const std::string& fsType);
    void unmount(const std::string& device);

private:
    std::filesystem::path deviceFolder(const std::string& name) const;
    void writeMountInfo() const;

    std::filesystem::path root_;
    std::map<std::string, std::string> devNumbers_;
    struct Mount {
        std::string device;
        std::filesystem::path point;
        std::string fsType;
    };
    std::vector<Mount> mounts_;
    int nextHost_ = 1;
};

} // namespace VelmoraTest
