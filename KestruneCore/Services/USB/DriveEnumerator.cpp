/*
 * Builds and follows the list of USB disks on one worker thread. The worker scans all block
 * devices once, then sleeps in poll() until stop() rings it, a device event arrives or the mount
 * table changes. Each of the latter two describes disks again from udev properties, sysfs
 * attributes, mounts and, if needed, the first sector. The worker edits its own working_ list
 * without a lock and hands copies to published_ under mutex_, ringing changeFd_ so that a reader
 * knows to call takeDrives(). start() and stop() touch worker_ without a lock, so calls to them
 * must not overlap.
 */
#include "KestruneCore/Services/USB/DriveEnumerator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

#include "KestruneCore/Services/USB/DriveRules.h"
#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {

// Partition type GUIDs are kept in lower case because they are compared with lowercased udev
// values.
constexpr const char* kEFISystemPartition = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr const char* kAPFSContainer = "7c3457ef-0000-11aa-aa11-00306543ecac";
constexpr std::size_t kPartitionsLookedAt = 8;

// The volume a device carries, as far as the system can tell.
struct VolumeInfo {
    // Lower case; empty means the type is unknown, which makes callers look further.
    std::string kind;
    std::optional<std::string> name;
    std::optional<std::filesystem::path> mount;
};

// Matches by device number, not by path. An entry with root "/" wins at once; otherwise the first
// match is kept, so a disk visible only through a bound folder still counts as mounted. An empty
// device number must not match, or it would pair with mount entries that lack one too.
const MountEntry* mountOf(const BlockDevice& device, const std::vector<MountEntry>& mounts) {
    if (device.devNumber.empty())
        return nullptr;
    const MountEntry* any = nullptr;
    for (const auto& m : mounts) {
        if (m.devNumber != device.devNumber)
            continue;
        if (m.root == "/")
            return &m; // the whole volume, not a folder of it bound elsewhere
        if (!any)
            any = &m;
    }
    return any;
}

// The _ENC form goes first because it keeps characters that udev replaces in the plain one:
// "MY\x20STICK" decodes to "MY STICK". Decoded bytes need not be valid UTF-8, so sanitizing comes
// after decoding.
std::optional<std::string> decodedProperty(const BlockDevice& device, const std::string& key) {
    if (auto encoded = device.property(key + "_ENC"))
        return KestruneSupport::sanitizeUTF8(decodeUdevEscapes(*encoded));
    if (auto plain = device.property(key))
        return KestruneSupport::sanitizeUTF8(*plain);
    return std::nullopt;
}

VolumeInfo volumeOf(const BlockDevice& device, const std::vector<MountEntry>& mounts) {
    VolumeInfo info;
    const MountEntry* mount = mountOf(device, mounts);
    info.kind = KestruneSupport::lowercased(device.property("ID_FS_TYPE").value_or(""));
    // Where no udev daemon probed the device, a mounted volume still names its type.
    if (info.kind.empty() && !device.hasUdevEntry && mount)
        info.kind = KestruneSupport::lowercased(mount->fsType);
    info.name = decodedProperty(device, "ID_FS_LABEL");
    if (mount)
        info.mount = mount->mountPoint;
    return info;
}

// The first partition (of the first eight) that carries a volume, skipping EFI system
// partitions; "apfs" with no name or mount when only an APFS container was seen.
std::optional<VolumeInfo> firstPartitionVolumeInfo(DeviceLayer& layer, const BlockDevice& disk,
                                                   const std::vector<MountEntry>& mounts) {
    bool apfsContainerSeen = false;
    const auto& names = disk.partitions.value_or(std::vector<std::string>{});
    // The limit counts positions in the list, so unreadable and EFI partitions use up places too:
    // with one EFI partition in front, at most seven others are examined.
    for (std::size_t i = 0; i < names.size() && i < kPartitionsLookedAt; ++i) {
        auto partition = layer.device(names[i]);
        if (!partition)
            continue;
        const std::string type =
            KestruneSupport::lowercased(partition->property("ID_PART_ENTRY_TYPE").value_or(""));
        if (type == kEFISystemPartition || type == "0xef")
            continue;
        // Only remembered here, not returned: a filesystem type found on this or a later partition
        // takes precedence.
        if (type == kAPFSContainer)
            apfsContainerSeen = true;
        VolumeInfo info = volumeOf(*partition, mounts);
        if (!info.kind.empty())
            return info;
    }
    if (apfsContainerSeen)
        return VolumeInfo{"apfs", std::nullopt, std::nullopt};
    return std::nullopt;
}

// udev's value, else the one sysfs holds (SCSI inquiry strings) where udev has no entry.
std::optional<std::string> firstOf(std::optional<std::string> preferred,
                                   std::optional<std::string> fallback) {
    // Only a missing value falls through; a present but empty one is kept.
    return preferred ? preferred : fallback;
}

// SCSI inquiry strings are padded with spaces to a fixed width, so vendor and model need trimming
// before display.
std::optional<std::string> trimmedText(std::optional<std::string> text) {
    if (text)
        return KestruneSupport::trimmedSpacesAndTabs(*text);
    return text;
}

// Missing, non-numeric, overflowing, zero and negative texts all give the fallback. Parsing ends
// at the first non-digit, so "4096" followed by a newline still gives 4096.
int parsePositive(const std::optional<std::string>& text, int fallback) {
    int value = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc() ||
        value <= 0)
        return fallback;
    return value;
}

} // namespace

// Both eventfds are non-blocking, so emptying one that has no rings returns at once. No worker
// runs until start().
DriveEnumerator::DriveEnumerator(std::shared_ptr<DeviceLayer> layer)
    : layer_(std::move(layer)), changeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DriveEnumerator::~DriveEnumerator() {
    // The worker polls wakeFd_ and rings changeFd_, so it must have ended before either is closed.
    stop();
    ::close(changeFd_);
    ::close(wakeFd_);
}

void DriveEnumerator::start() {
    if (worker_.joinable())
        return;
    // The worker never empties wakeFd_ itself. A ring left by the previous stop() would keep it
    // readable and turn the poll loop into a busy loop.
    fileio::takeRings(wakeFd_);
    {
        std::lock_guard lock(mutex_);
        // No worker exists yet, so this thread may write working_; creating the thread makes the
        // value visible to it.
        working_ = published_;
    }
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DriveEnumerator::stop() {
    if (!worker_.joinable())
        return;
    worker_.request_stop();
    // A stop request alone does not interrupt poll(); the ring does. The join then waits for any
    // description in progress.
    fileio::ring(wakeFd_);
    worker_.join();
    worker_ = std::jthread();
}

std::vector<USBDrive> DriveEnumerator::takeDrives() {
    std::lock_guard lock(mutex_);
    // Emptied under the same lock that publish() holds while ringing. If it happened after
    // unlocking, a list published in between would lose its ring and the reader would miss it.
    fileio::takeRings(changeFd_);
    return published_;
}

std::vector<USBDrive> DriveEnumerator::drives() const {
    std::lock_guard lock(mutex_);
    return published_;
}

void DriveEnumerator::run(std::stop_token stop) {
    mounts_ = layer_->mountTable();
    // The set folds a disk and its partitions into one name: "sdb", "sdb1" and "sdb2" lead to a
    // single description of "sdb".
    std::set<std::string> disks;
    for (const auto& name : layer_->blockDeviceNames())
        if (DriveRules::isWholeDiskName(DriveRules::wholeDiskName(name)))
            disks.insert(DriveRules::wholeDiskName(name));
    // Starts from the kept list: a described disk replaces the entry with its id or is added, and
    // the others stay as they were.
    std::vector<USBDrive> initial = working_;
    for (const auto& disk : disks) {
        auto drive = usbDrive(*layer_, disk, mounts_);
        if (!drive)
            continue;
        auto it =
            std::find_if(initial.begin(), initial.end(), [&](const auto& d) { return d.id == drive->id; });
        if (it != initial.end())
            *it = std::move(*drive);
        else
            initial.push_back(std::move(*drive));
    }
    // Plain string order, so "sdaa" comes before "sdb".
    std::sort(initial.begin(), initial.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    working_ = std::move(initial);
    // Published even when empty or unchanged, so changeFd() always becomes readable once the first
    // scan is done.
    publish(working_);

    while (!stop.stop_requested()) {
        pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                         {layer_->deviceEventFd(), POLLIN, 0},
                         {layer_->mountEventFd(), layer_->mountEventPollFlags(), 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing more can be watched; the list stays as it is
        }
        if (stop.stop_requested())
            return;
        // Tests for any bit, because poll() also reports errors and hang-ups that were not asked
        // for.
        if (fds[1].revents) {
            for (const auto& event : layer_->readDeviceEvents())
                handleDeviceEvent(event);
        }
        if (fds[2].revents) {
            // Device events above may have used the old table; describing the listed disks again
            // with the new one corrects their mounts.
            mounts_ = layer_->mountTable();
            refreshListed();
        }
    }
}

void DriveEnumerator::handleDeviceEvent(const DeviceEvent& event) {
    const std::string disk = DriveRules::wholeDiskName(event.name);
    if (!DriveRules::isWholeDiskName(disk))
        return;
    const bool isDisk = disk == event.name;
    if (event.action == DeviceEvent::Action::remove) {
        // A partition going away (first on every unplug) changes nothing; the disk does.
        if (isDisk)
            handleDisappeared(disk);
        return;
    }
    // A partition event describes its whole disk too, so a new "sdb1" updates the entry "sdb".
    if (auto drive = usbDrive(*layer_, disk, mounts_)) {
        handleAppeared(std::move(*drive));
        return;
    }
    // A card reader reports a pulled card as a change of its disk to size 0.
    if (isDisk && event.action == DeviceEvent::Action::change) {
        auto device = layer_->device(disk);
        // An unreadable size is nullopt, not 0, and leaves the entry in place.
        if (device && DriveRules::mediumBytes(*device) == 0)
            handleDisappeared(disk);
    }
}

void DriveEnumerator::refreshListed() {
    // Works on a copy so that one comparison covers all drives: several changed mounts give one
    // publish, and none gives no ring. A drive that cannot be described keeps its old entry.
    std::vector<USBDrive> next = working_;
    for (auto& drive : next)
        if (auto fresh = usbDrive(*layer_, drive.id, mounts_))
            drive = std::move(*fresh);
    if (next != working_) {
        working_ = std::move(next);
        publish(working_);
    }
}

void DriveEnumerator::handleAppeared(USBDrive drive) {
    auto it = std::find_if(working_.begin(), working_.end(), [&](const auto& d) { return d.id == drive.id; });
    if (it != working_.end()) {
        // Events often repeat what is known; an equal entry must not wake the reader.
        if (*it == drive)
            return;
        *it = std::move(drive); // same position: the order stays valid
    } else {
        working_.push_back(std::move(drive));
        std::sort(working_.begin(), working_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    }
    publish(working_);
}

void DriveEnumerator::handleDisappeared(const std::string& id) {
    const auto removed = std::erase_if(working_, [&](const auto& d) { return d.id == id; });
    if (removed > 0)
        publish(working_);
}

void DriveEnumerator::publish(std::vector<USBDrive> next) {
    // The argument is already a copy, so the lock covers just a move and the ring, never device
    // I/O.
    std::lock_guard lock(mutex_);
    published_ = std::move(next);
    fileio::ring(changeFd_);
}

std::optional<USBDrive> DriveEnumerator::usbDrive(DeviceLayer& layer, const std::string& name,
                                                  const std::vector<MountEntry>& mounts) {
    // An exception leaving the worker's function would terminate the program, so a failing disk is
    // turned into "no answer" here.
    try {
        return describe(layer, name, mounts);
    } catch (const std::exception&) {
        return std::nullopt; // a disk that cannot be described is not listed (nor an entry touched)
    }
}

std::optional<USBDrive> DriveEnumerator::describe(DeviceLayer& layer, const std::string& name,
                                                  const std::vector<MountEntry>& mounts) {
    const std::string whole = DriveRules::wholeDiskName(name);
    auto disk = layer.device(whole);
    if (!disk || !DriveRules::isListable(*disk))
        return std::nullopt;

    VolumeInfo volume = volumeOf(*disk, mounts);
    // A filesystem directly on the disk wins. Otherwise "sdb" borrows from its partitions: with
    // "sdb1" as vfat named MUSIC, the drive becomes fat32 with that name and mount, while any name
    // or mount of the disk itself stays.
    if (volume.kind.empty()) {
        if (auto fromPartition = firstPartitionVolumeInfo(layer, *disk, mounts)) {
            volume.kind = fromPartition->kind;
            if (!volume.name)
                volume.name = fromPartition->name;
            if (!volume.mount)
                volume.mount = fromPartition->mount;
        }
    }

    std::optional<PartitionScheme> scheme =
        partitionSchemeFromTableType(disk->property("ID_PART_TABLE_TYPE"));
    if (!scheme) {
        auto sector0 = layer.readStart(whole, 512);
        scheme = sector0 ? parsePartitionScheme(*sector0) : PartitionScheme::unknown;
    }

    std::optional<std::int64_t> freeBytes;
    if (volume.mount)
        freeBytes = layer.availableBytes(*volume.mount);

    // The values are positional and must follow the member order of USBDrive. The size can be
    // dereferenced because isListable() required at least one byte. A missing partition list
    // counts as 1, an empty one as 0, and only a "ro" of exactly "1" marks the drive as read-only.
    USBDrive drive{
        whole,
        volume.mount,
        volume.name,
        trimmedText(firstOf(decodedProperty(*disk, "ID_VENDOR"), disk->attribute("device/vendor"))),
        trimmedText(firstOf(decodedProperty(*disk, "ID_MODEL"), disk->attribute("device/model"))),
        firstOf(disk->property("ID_REVISION"), disk->attribute("device/rev")),
        *DriveRules::mediumBytes(*disk),
        freeBytes,
        filesystemFromKind(volume.kind),
        scheme,
        disk->partitions ? static_cast<int>(disk->partitions->size()) : 1,
        mapUSBSpeed(disk->usbSpeed),
        false,
        disk->attribute("ro") != "1",
        parsePositive(disk->attribute("queue/logical_block_size"), 512),
        firstOf(disk->property("ID_SERIAL_SHORT"), disk->property("ID_WWN")),
    };
    return drive;
}

std::optional<PartitionScheme>
DriveEnumerator::partitionSchemeFromTableType(const std::optional<std::string>& type) {
    if (type == "dos")
        return PartitionScheme::mbr;
    if (type == "gpt")
        return PartitionScheme::gpt;
    if (type == "mac")
        return PartitionScheme::apm;
    return std::nullopt;
}

PartitionScheme DriveEnumerator::parsePartitionScheme(std::span<const std::uint8_t> sector0) {
    if (sector0.size() < 512)
        return PartitionScheme::unknown;
    // The signature is stored low byte first: 0x55 at 510 and 0xAA at 511 give 0x55 | 0xAA00 =
    // 0xAA55.
    if ((sector0[510] | (sector0[511] << 8)) != 0xAA55)
        return PartitionScheme::none;
    // The partition table starts at byte 446 and the type is byte 4 of an entry, so the first type
    // is at 450.
    const std::uint8_t firstType = sector0[450];
    if (firstType == 0)
        return PartitionScheme::none;
    return firstType == 0xEE ? PartitionScheme::gpt : PartitionScheme::mbr;
}

USBLinkSpeed DriveEnumerator::mapUSBSpeed(const std::optional<std::string>& speed) {
    // Compares the text exactly; a missing speed equals none of these and ends as unknown.
    if (speed == "480")
        return USBLinkSpeed::usb2;
    if (speed == "5000")
        return USBLinkSpeed::usb3;
    if (speed == "10000")
        return USBLinkSpeed::usb3_10;
    if (speed == "20000")
        return USBLinkSpeed::usb3_20;
    return USBLinkSpeed::unknown;
}

std::optional<Filesystem> DriveEnumerator::filesystemFromKind(std::string_view kind) {
    if (kind.empty())
        return std::nullopt;
    if (kind == "vfat")
        return Filesystem::fat32;
    if (kind == "exfat")
        return Filesystem::exfat;
    if (kind == "hfsplus")
        return Filesystem::hfsPlus;
    if (kind == "apfs")
        return Filesystem::apfs;
    if (kind == "ntfs" || kind == "ntfs3")
        return Filesystem::ntfs;
    return Filesystem::unknown;
}

} // namespace KestruneCore
