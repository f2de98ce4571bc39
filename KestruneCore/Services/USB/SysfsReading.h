#pragma once

// Reading a block device's folder in sysfs; shared by both device layers so that a fixture
// tree and the running system are read by the same code.

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "KestruneCore/Services/USB/DeviceLayer.h"

namespace KestruneCore::sysfs {

// A small text file's content without its trailing line break; nullopt when unreadable. A
// relative path is taken from the open folder `folderFd`.
std::optional<std::string> readTextFile(const std::filesystem::path& path, int folderFd = AT_FDCWD);
// KEY=VALUE lines (a uevent file).
std::map<std::string, std::string> parseKeyValues(const std::string& text);
std::map<std::string, std::string> readKeyValueFile(const std::filesystem::path& path,
                                                    int folderFd = AT_FDCWD);
// Fills the attributes, partitions, holders, device number and partition flag of `device`
// from its sysfs folder, and with `withUevent` its properties from the kernel's uevent file.
void readDeviceFolder(const std::filesystem::path& folder, BlockDevice& device, bool withUevent);
// Walks up from a device folder to the nearest USB device (subsystem "usb", DEVTYPE
// usb_device), never above `top`.
void readUSBAncestor(const std::filesystem::path& folder, const std::filesystem::path& top,
                     BlockDevice& device);
// Device paths of /proc/swaps turned into kernel names ("/dev/sdb2" -> "sdb2").
std::vector<std::string> parseSwaps(const std::string& text);
std::optional<std::int64_t> statvfsAvailable(const std::filesystem::path& mountPoint);

} // namespace KestruneCore::sysfs
