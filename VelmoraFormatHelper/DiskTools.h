#pragma once

// The helper's raw dealings with a disk: where its nodes are, exclusive opening, unmounting
// without force, re-reading the partition table and reading sectors back from the device
// itself rather than from the kernel's cache.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "KestruneSupport/UniqueFd.h"
#include "VelmoraFormatHelper/HelperLog.h"

namespace VelmoraFormatHelper {

// A disk step that failed; the message is the reply's error text.
class DiskToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a disk is reached, and how its new first partition becomes reachable after the
// partition table was rewritten.
class DiskNodes {
public:
    virtual ~DiskNodes() = default;
    virtual std::filesystem::path wholeDisk(const std::string& name) = 0;
    // Called while `exclusiveFd` (the whole disk, opened O_EXCL) is still held, right after
    // the new table was written: makes the kernel see partition 1, which starts at `startByte`
    // and is `lengthBytes` long, and returns its node. Throws DiskToolError.
    virtual std::filesystem::path firstPartition(const std::string& name, int exclusiveFd,
                                                 std::uint64_t startByte, std::uint64_t lengthBytes) = 0;
};

// The kernel's nodes in /dev: BLKRRPART through the exclusive descriptor, a udev settle, then
// the partition node whose sysfs start matches the new table (never a stale node of the old one).
class KernelDiskNodes : public DiskNodes {
public:
    KernelDiskNodes(HelperLog& log, std::string udevadmPath = "/usr/bin/udevadm",
                    std::chrono::milliseconds partitionWait = std::chrono::seconds(15));
    std::filesystem::path wholeDisk(const std::string& name) override;
    std::filesystem::path firstPartition(const std::string& name, int exclusiveFd, std::uint64_t startByte,
                                         std::uint64_t lengthBytes) override;

private:
    HelperLog& log_;
    std::string udevadm_;
    std::chrono::milliseconds partitionWait_;
};

// Opens the whole disk for writing, exclusively: a disk that is mounted, held by another
// exclusive opener or part of a stacked device is refused ("busy"). Throws DiskToolError.
KestruneSupport::UniqueFd openDiskExclusively(const std::filesystem::path& node, const std::string& name);

// The logical block size of an open disk (BLKSSZGET); nullopt for a regular file.
std::optional<std::uint32_t> logicalBlockSize(int fd);
// The size in bytes of an open disk or image file; throws DiskToolError.
std::uint64_t deviceBytes(int fd, const std::string& name);

// Unmounts one mount point, never lazily and never by force. Throws DiskToolError naming the
// mount point and the reason (EBUSY: something still uses it).
void unmountWithoutForce(const std::filesystem::path& mountPoint);

struct RawSectors {
    std::vector<std::uint8_t> mbr;        // logical sector 0 of the whole disk
    std::vector<std::uint8_t> bootSector; // the first logical sector of partition 1
    std::uint32_t blockSize = 512;
};

// Reads the MBR and the first sector of partition 1 at the disk's logical block size, from the
// device rather than the page cache (the buffer cache is flushed and the reads go O_DIRECT).
// The partition's start comes from MBR entry 0, or `expectedStartLBA` when that entry says 0.
// `fallbackBlockSize` serves where the node is no block device (an image file). Returns
// nullopt with the reason in `whyNot` when a read fails or comes back short.
std::optional<RawSectors> readRawSectors(const std::filesystem::path& node, std::uint32_t fallbackBlockSize,
                                         std::uint64_t expectedStartLBA, std::string& whyNot);

} // namespace VelmoraFormatHelper
