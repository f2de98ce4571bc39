#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "KestruneCore/Models/USB/USBDrive.h"
#include "KestruneCore/Services/USB/DeviceLayer.h"

namespace KestruneCore {

// Keeps the list of attached external USB whole disks, sorted by id. All device I/O (sysfs,
// the udev database, statvfs, first sectors) runs on the enumerator's own worker thread; the
// GUI loop watches `changeFd()` and calls `takeDrives()` when it is readable.
//
// The list follows the system: a disk appears on its first description (at start, or on an
// add or change of the disk or one of its partitions), is described afresh on each of those
// events and whenever the mount table changes, and leaves the list only when the whole disk
// is removed or its medium goes (size 0). An unmount keeps the drive listed, without a mount
// point and free space.
class DriveEnumerator {
public:
    explicit DriveEnumerator(std::shared_ptr<DeviceLayer> layer);
    ~DriveEnumerator();
    DriveEnumerator(const DriveEnumerator&) = delete;
    DriveEnumerator& operator=(const DriveEnumerator&) = delete;

    // Starts the worker, which lists the attached disks and then follows events. A second
    // call while running does nothing; after `stop()` it starts afresh on the kept list.
    void start();
    // Ends the worker; no change reaches the list afterwards. The list keeps its contents.
    void stop();

    // Readable (POLLIN) once the list has changed since the last `takeDrives()`.
    int changeFd() const { return changeFd_; }
    // The current list; clears the readiness of `changeFd()`.
    std::vector<USBDrive> takeDrives();
    std::vector<USBDrive> drives() const;

    // Describes the external USB whole disk `name` belongs to; nullopt when it is none or
    // cannot be described. Does device I/O.
    static std::optional<USBDrive> usbDrive(DeviceLayer& layer, const std::string& name,
                                            const std::vector<MountEntry>& mounts);
    // udev's ID_PART_TABLE_TYPE: "dos" -> mbr, "gpt" -> gpt, "mac" -> apm; anything else (or
    // nothing) has no answer, so the first sector is read.
    static std::optional<PartitionScheme>
    partitionSchemeFromTableType(const std::optional<std::string>& type);
    // Sector 0: shorter than 512 bytes -> unknown; no 0x55 0xAA signature or an empty first
    // entry -> none; type 0xEE (protective MBR) -> gpt; any other type -> mbr.
    static PartitionScheme parsePartitionScheme(std::span<const std::uint8_t> sector0);
    // The usb device's "speed" attribute in Mbit/s: 480 -> usb2, 5000 -> usb3, 10000 ->
    // usb3_10, 20000 -> usb3_20; 1.5, 12 and anything else -> unknown.
    static USBLinkSpeed mapUSBSpeed(const std::optional<std::string>& speed);
    // blkid's filesystem type: "vfat" (FAT12/16/32) -> fat32, "exfat", "hfsplus", "apfs",
    // "ntfs"/"ntfs3", another text -> unknown, empty -> none.
    static std::optional<Filesystem> filesystemFromKind(std::string_view kind);

private:
    static std::optional<USBDrive> describe(DeviceLayer& layer, const std::string& name,
                                            const std::vector<MountEntry>& mounts);
    void run(std::stop_token stop);
    void handleDeviceEvent(const DeviceEvent& event);
    void refreshListed();
    void handleAppeared(USBDrive drive);
    void handleDisappeared(const std::string& id);
    void publish(std::vector<USBDrive> next);

    std::shared_ptr<DeviceLayer> layer_;
    int changeFd_ = -1;
    int wakeFd_ = -1;
    std::jthread worker_;
    std::vector<MountEntry> mounts_; // worker only
    std::vector<USBDrive> working_;  // worker only
    mutable std::mutex mutex_;
    std::vector<USBDrive> published_;
};

} // namespace KestruneCore
