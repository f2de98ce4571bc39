#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Models/ModelCoding.h"
#include "KestruneCore/Models/USB/HiddenDriveIdentity.h"

namespace KestruneCore {

// Filesystem of a drive's volume. `unknown` is a kind the system reported that is none of the
// others; an absent filesystem is an absent optional, never a case.
enum class Filesystem { fat32, exfat, hfsPlus, apfs, ntfs, unknown };
enum class PartitionScheme { mbr, gpt, apm, none, unknown };
// unknown: not determined, or slower than USB 2.0 high speed.
enum class USBLinkSpeed { usb2, usb3, usb3_10, usb3_20, unknown };

std::string toString(Filesystem value);
std::string toString(PartitionScheme value);
std::string toString(USBLinkSpeed value);
std::optional<Filesystem> filesystemFromString(std::string_view raw);
std::optional<PartitionScheme> partitionSchemeFromString(std::string_view raw);
std::optional<USBLinkSpeed> usbLinkSpeedFromString(std::string_view raw);

// JSON as the case name; any other text fails the decoding of the enclosing value.
template <class J> void to_json(J& j, Filesystem value);
template <class J> void from_json(const J& j, Filesystem& value);
template <class J> void to_json(J& j, PartitionScheme value);
template <class J> void from_json(const J& j, PartitionScheme& value);
template <class J> void to_json(J& j, USBLinkSpeed value);
template <class J> void from_json(const J& j, USBLinkSpeed& value);

// One external USB whole disk as the drive enumerator last described it. A snapshot: a newer
// description replaces the record whole.
struct USBDrive {
    // Kernel name of the whole disk ("sdb"), never a partition ("sdb1").
    std::string id;
    // The whole disk's own volume, otherwise that of its first usable partition.
    std::optional<std::filesystem::path> mountURL;
    std::optional<std::string> volumeName;
    std::optional<std::string> vendor; // blanks and tabs trimmed
    std::optional<std::string> model;  // blanks and tabs trimmed
    // The device's revision string (not a serial number), untrimmed.
    std::optional<std::string> serial;
    std::int64_t totalCapacityBytes;
    std::optional<std::int64_t> freeCapacityBytes; // absent when unmounted or unreadable
    std::optional<Filesystem> filesystem;
    std::optional<PartitionScheme> partitionScheme;
    int partitionCount; // 1 when the partitions could not be counted
    USBLinkSpeed usbLinkSpeed;
    bool isInternal; // never true for an enumerated drive
    bool isWritable;
    int logicalSectorSize; // 512 when unknown
    // The device's own serial number, else its World Wide Name: what tells two sticks of the same
    // kind apart. Absent when the device reports neither.
    std::optional<std::string> hardwareSerial = std::nullopt;

    bool isFAT32() const { return filesystem == Filesystem::fat32; }
    // MBR, FAT32 or exFAT, exactly one partition.
    bool isPioneerCompatible() const;
    HiddenDriveIdentity hideIdentity() const {
        return HiddenDriveIdentity::make(vendor, model, totalCapacityBytes);
    }

    bool operator==(const USBDrive&) const = default;
};

} // namespace KestruneCore

template <> struct std::hash<KestruneCore::USBDrive> {
    std::size_t operator()(const KestruneCore::USBDrive& drive) const noexcept;
};
