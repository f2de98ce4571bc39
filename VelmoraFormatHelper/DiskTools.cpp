/*
 * Does the kernel-level work around formatting a drive: claiming the whole disk, getting its new
 * partition table accepted, finding the first partition, unmounting, and reading back the first
 * sector and the partition's boot sector. firstPartition() needs a descriptor opened exclusively,
 * as openDiskExclusively() returns it. Failures there throw DiskToolError, while readRawSectors()
 * returns nullopt and puts the reason in whyNot. Sizes and raw sectors can also be read from an
 * image file, which has no block size of its own, so the caller supplies a fallback.
 */
#include "VelmoraFormatHelper/DiskTools.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "KestruneCore/Services/USB/FileIO.h"
#include "VelmoraFormatHelper/ProcessRunner.h"

namespace fs = std::filesystem;

namespace VelmoraFormatHelper {

using KestruneSupport::UniqueFd;

namespace {

std::optional<std::uint64_t> readNumber(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text))
        return std::nullopt;
    std::uint64_t value = 0;
    // from_chars() stops at the first character that is not a digit; text without leading digits
    // or a number too large for 64 bits gives nullopt.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

bool isBlockDevice(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

// Memory from aligned_alloc() must go back through free(), not through the delete that unique_ptr
// uses by default.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// One logical block at `lba`, read into a buffer aligned for O_DIRECT.
std::optional<std::vector<std::uint8_t>> readBlock(int fd, std::uint64_t lba, std::uint32_t blockSize,
                                                   std::string& whyNot) {
    // The value serves as alignment and as size, since aligned_alloc() expects the size to be a
    // multiple of the alignment. A 512-byte block gets 4096 bytes; readRawSectors() has already
    // made sure that blockSize is a power of two.
    const std::size_t alignment = std::max<std::size_t>(blockSize, 4096);
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
        static_cast<std::uint8_t*>(std::aligned_alloc(alignment, alignment)));
    if (!buffer) {
        whyNot = "out of memory";
        return std::nullopt;
    }
    // Tested before multiplying, so that the byte offset fits a signed 64-bit number. With
    // 512-byte blocks the last sector accepted is 18014398509481983.
    if (lba > static_cast<std::uint64_t>(INT64_MAX) / blockSize) {
        whyNot = fmt::format("sector {} lies beyond any disk", lba);
        return std::nullopt;
    }
    const auto offset = static_cast<std::int64_t>(lba * blockSize);
    const long long got = KestruneCore::fileio::preadFull(fd, buffer.get(), blockSize, offset);
    // A block that is only partly there, as at the end of a truncated image, counts as a failure,
    // so callers get a full block or none.
    if (got != static_cast<long long>(blockSize)) {
        whyNot = got < 0 ? fmt::format("reading sector {} failed: {}", lba, std::strerror(errno))
                         : fmt::format("sector {} came back short ({} of {} bytes)", lba, got < 0 ? 0 : got,
                                       blockSize);
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + blockSize);
}

} // namespace

KernelDiskNodes::KernelDiskNodes(HelperLog& log, std::string udevadmPath,
                                 std::chrono::milliseconds partitionWait)
    : log_(log), udevadm_(std::move(udevadmPath)), partitionWait_(partitionWait) {}

fs::path KernelDiskNodes::wholeDisk(const std::string& name) {
    return fs::path("/dev") / name;
}

fs::path KernelDiskNodes::firstPartition(const std::string& name, int exclusiveFd, std::uint64_t startByte,
                                         std::uint64_t lengthBytes) {
    // Only an exclusive opener may have the table re-read while the disk is claimed: this is why
    // sfdisk was told to leave it to us.
    if (::ioctl(exclusiveFd, BLKRRPART) != 0)
        throw DiskToolError(fmt::format("The kernel did not take the new partition table of {}: {}", name,
                                        std::strerror(errno)));
    // Gives udev time to handle the change. The result is not looked at, because the loop below
    // judges by the node itself.
    runProcess(log_, udevadm_, {"settle", "--timeout=10"}, std::chrono::seconds(15));

    const std::string partition = name + "1";
    const fs::path node = fs::path("/dev") / partition;
    const fs::path sys = fs::path("/sys/class/block") / partition;
    const auto deadline = std::chrono::steady_clock::now() + partitionWait_;
    // A node of this name may remain from the old table, so its existence proves nothing: start
    // and size must match as well. A start of 1048576 bytes must read 2048 in sysfs. A file that
    // is not there yet gives nullopt, which equals no number, and the loop goes on.
    for (;;) {
        struct stat st {};
        // sysfs counts partitions in 512-byte units whatever the disk's logical block size.
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
            readNumber(sys / "start") == startByte / 512 && readNumber(sys / "size") == lengthBytes / 512)
            return node;
        // The deadline is tested after an attempt, so even a wait of zero looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            throw DiskToolError(fmt::format("The new partition {} did not appear.", node.string()));
        ::poll(nullptr, 0, 20);
    }
}

UniqueFd openDiskExclusively(const fs::path& node, const std::string& name) {
    // On a block device O_EXCL without O_CREAT claims the disk: the open fails with EBUSY while it
    // is mounted or claimed by another, and mounting fails as long as this descriptor stays open.
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (fd)
        return fd;
    if (errno == EBUSY)
        throw DiskToolError(
            fmt::format("Drive {} is busy: a mounted volume or another program is using it.", name));
    throw DiskToolError(fmt::format("Cannot open {}: {}", node.string(), std::strerror(errno)));
}

std::optional<std::uint32_t> logicalBlockSize(int fd) {
    int size = 0;
    // A regular file gives nullopt here, which sends readRawSectors() to its fallback size.
    if (!isBlockDevice(fd) || ::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(size);
}

std::uint64_t deviceBytes(int fd, const std::string& name) {
    // fstat() reports a size of 0 for a block device, so the device is asked through an ioctl; an
    // image file takes the path below.
    if (isBlockDevice(fd)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            throw DiskToolError(fmt::format("Cannot read the size of {}: {}", name, std::strerror(errno)));
        return bytes;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw DiskToolError(fmt::format("Cannot read the size of {}: {}", name, std::strerror(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

void unmountWithoutForce(const fs::path& mountPoint) {
    // No MNT_DETACH and no MNT_FORCE: a volume in use must stay mounted and stop the format.
    if (::umount2(mountPoint.c_str(), 0) != 0)
        throw DiskToolError(
            fmt::format("Could not unmount {}: {}", mountPoint.string(), std::strerror(errno)));
}

std::optional<RawSectors> readRawSectors(const fs::path& node, std::uint32_t fallbackBlockSize,
                                         std::uint64_t expectedStartLBA, std::string& whyNot) {
    // This buffered descriptor serves to find the block size and drop the cache, and stands in for
    // reading where direct I/O is refused.
    UniqueFd plain(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!plain) {
        whyNot = fmt::format("cannot open {}: {}", node.string(), std::strerror(errno));
        return std::nullopt;
    }
    RawSectors sectors;
    sectors.blockSize = logicalBlockSize(plain.get()).value_or(fallbackBlockSize);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 520 & 519 is
    // 512 and is refused. The minimum of 512 also guarantees that the bytes up to 457 read below
    // exist.
    if (sectors.blockSize < 512 || (sectors.blockSize & (sectors.blockSize - 1)) != 0) {
        whyNot = fmt::format("unusable logical block size {}", sectors.blockSize);
        return std::nullopt;
    }
    if (isBlockDevice(plain.get()))
        ::ioctl(plain.get(), BLKFLSBUF, 0); // drop cached blocks; O_DIRECT below bypasses the rest
    UniqueFd direct(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    // Only borrowed: direct and plain keep ownership and must outlive both reads.
    int fd = direct.get();
    if (!direct) {
        // A filesystem without direct I/O (tmpfs) holds only an image: its cache is the truth.
        ::posix_fadvise(plain.get(), 0, 0, POSIX_FADV_DONTNEED);
        fd = plain.get();
    }
    auto mbr = readBlock(fd, 0, sectors.blockSize, whyNot);
    if (!mbr)
        return std::nullopt;
    // The first partition entry begins at byte 446 and holds its start sector at offset 8, lowest
    // byte first: 00 08 00 00 gives 2048. Widening each byte before the shift keeps a high top
    // byte from overflowing an int.
    std::uint64_t start = std::uint64_t{(*mbr)[454]} | (std::uint64_t{(*mbr)[455]} << 8) |
                          (std::uint64_t{(*mbr)[456]} << 16) | (std::uint64_t{(*mbr)[457]} << 24);
    // A start found on the disk takes precedence over the expected one, which is used when the
    // entry holds zero.
    if (start == 0)
        start = expectedStartLBA;
    auto boot = readBlock(fd, start, sectors.blockSize, whyNot);
    if (!boot)
        return std::nullopt;
    // Filled in after both reads have succeeded, so a result never carries just one of the two
    // sectors.
    sectors.mbr = std::move(*mbr);
    sectors.bootSector = std::move(*boot);
    return sectors;
}

} // namespace VelmoraFormatHelper
