#pragma once

// Reading a block device's folder in sysfs; shared by both device layers so that a fixture
// tree and the running system are read by the same code.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "KestruneCore/Services/USB/DeviceLayer.h"

namespace KestruneCore::sysfs {

// A small text file's content without its trailing line break; nullopt when unreadable.
std::optional<std::string> readTextFile(const std::filesystem::path& path);
// KEY=VALUE lines (a uevent file).
std::map<std::string, std::string> readKeyValueFile(const std::filesystem::path& path);
// Fills the attributes, partitions, holders, device number and partition flag of `device`
// from its sysfs folder.
void readDeviceFolder(const std::filesystem::path& folder, BlockDevice& device);
// Walks up from a device folder to the nearest USB device (subsystem "usb", DEVTYPE
// usb_device), never above `top`.
void readUSBAncestor(const std::filesystem::path& folder, const std::filesystem::path& top,
                     BlockDevice& device);
// Device paths of /proc/swaps turned into kernel names ("/dev/sdb2" -> "sdb2").
std::vector<std::string> parseSwaps(const std::string& text);
std::optional<std::int64_t> statvfsAvailable(const std::filesystem::path& mountPoint);

} // namespace KestruneCore::sysfs
