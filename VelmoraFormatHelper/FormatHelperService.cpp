/*
 * Turns a format or verify request for one disk into a reply. A format checks every field, claims
 * the disk name, unmounts, opens the disk exclusively, partitions it, makes the filesystem and
 * then judges the result from sectors read back; a verify runs the disk checks and goes straight
 * to the read-back. Refusals and disk errors travel as exceptions inside and become replies in the
 * public methods. One mutex serialises the device layer and another guards the set of claimed
 * names; neither is held while a tool runs.
 */
#include "VelmoraFormatHelper/FormatHelperService.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "KestruneCore/Services/USB/DriveRules.h"
#include "KestruneCore/Services/USB/FileIO.h"
#include "KestruneCore/Services/USB/VolumeNameValidator.h"
#include "VelmoraFormatHelper/ProcessRunner.h"
#include "VelmoraFormatHelper/SectorVerifier.h"

namespace VelmoraFormatHelper {

using namespace KestruneCore;

namespace {

// Where partition 1 starts, in logical sectors: 1 MiB on a 512-byte disk, as every tool aligns.
constexpr std::uint64_t kPartitionStartLBA = 2048;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text that is empty or all whitespace ends here, so below both searches are sure to find a
    // character and the length cannot wrap.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string fourKnRefusal(const std::string& name, std::uint64_t blockSize) {
    return fmt::format(
        "Drive {} reports {}-byte logical sectors (4Kn). Pioneer firmware before CDJ-3000 doesn't "
        "support 4Kn. Refusing to format as FAT32.",
        name, blockSize);
}

// The cluster sizes the formatting tools take: FAT32 counts 1 to 128 sectors of 512 bytes per
// cluster, exFAT (whose tool chooses its own here) allows up to 32 MiB. 0 leaves it to the tool.
std::optional<std::string> clusterSizeRefusal(std::int64_t bytes, FilesystemArg filesystem) {
    if (bytes < 0)
        return fmt::format("Cluster size must not be negative (got {}); 0 lets the format tool choose.",
                           bytes);
    const bool fat32 = filesystem == FilesystemArg::fat32;
    // 64 << 10 is 65536 bytes, which is 128 sectors of 512 bytes; 32 << 20 is 33554432 bytes.
    const std::int64_t largest = fat32 ? std::int64_t{64} << 10 : std::int64_t{32} << 20;
    // A power of two has one set bit, so clearing the lowest one leaves zero: 4096 & 4095 is 0,
    // while 3072 & 3071 is 2048 and is refused.
    if (bytes == 0 || (bytes >= 512 && bytes <= largest && (bytes & (bytes - 1)) == 0))
        return std::nullopt;
    return fmt::format("{} cluster size must be a power of two from 512 bytes to {} (got {} bytes).",
                       fat32 ? "FAT32" : "exFAT", fat32 ? "64 KiB" : "32 MiB", bytes);
}

// Built from shifts, so neither the host's byte order nor the alignment of p matters; the bytes 00
// 08 00 00 give 2048. Four bytes must be readable at p.
std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// Holds a disk for one format; a second request for the same disk is refused meanwhile.
class DiskClaim {
public:
    DiskClaim(std::mutex& mutex, std::set<std::string>& claimed, std::string name)
        : mutex_(mutex), claimed_(claimed), name_(std::move(name)) {
        std::lock_guard lock(mutex_);
        // insert reports whether the name was new, so testing and claiming are a single step under
        // the lock.
        held_ = claimed_.insert(name_).second;
    }
    ~DiskClaim() {
        // Only the claim that inserted the name may erase it. If a refused one did, a third
        // request could start on the disk while the first is still at work.
        if (!held_)
            return;
        std::lock_guard lock(mutex_);
        claimed_.erase(name_);
    }
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    bool held() const { return held_; }

private:
    // Held by reference, so the mutex and the set must outlive the claim.
    std::mutex& mutex_;
    std::set<std::string>& claimed_;
    std::string name_;
    bool held_ = false;
};

} // namespace

FormatHelperService::FormatHelperService(Environment environment) : env_(std::move(environment)) {}

FormatResult FormatHelperService::replyFailure(const std::string& message) {
    FormatResult r;
    r.success = false;
    // -1 marks a failure with no mkfs exit code to report; a failed sfdisk run gives its own code
    // only in the message.
    r.exitCode = -1;
    r.error = message;
    return r;
}

VerificationResult FormatHelperService::verificationFailure(const std::string& message) {
    VerificationResult r;
    r.failures = {message};
    return r;
}

// Falls back to 512 when the disk or attribute is missing, does not start with a number, overflows
// or is zero, so callers may divide by the result. Locks devicesMutex_, which is not recursive, so
// it must not be called with that mutex held.
std::uint32_t FormatHelperService::deviceLayerBlockSize(const std::string& name) {
    std::lock_guard lock(devicesMutex_);
    const auto disk = env_.devices.device(name);
    const auto text = disk ? disk->attribute("queue/logical_block_size") : std::nullopt;
    std::uint32_t size = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), size).ec != std::errc() ||
        size == 0)
        return 512;
    return size;
}

void FormatHelperService::validateRequest(const std::string& name, std::optional<FilesystemArg> target) {
    // Comes first, so a malformed name never reaches the device layer.
    if (!DriveRules::isWholeDiskName(name))
        throw ValidationFailure("Invalid disk name '" + name + "' \u2014 must match /^sd[a-z]+$/");
    {
        // This lock has to end with its block, because deviceLayerBlockSize below takes the same
        // mutex.
        std::lock_guard lock(devicesMutex_);
        if (auto reason = DriveRules::refusalReason(env_.devices, name))
            throw ValidationFailure(*reason);
    }
    // An empty target never equals fat32, so a verify skips this check.
    if (target == FilesystemArg::fat32) {
        const std::uint32_t blockSize = deviceLayerBlockSize(name);
        if (blockSize != 512)
            throw ValidationFailure(fourKnRefusal(name, blockSize));
    }
}

// Finds mounts by device number rather than by source name, so a volume mounted under another name
// for the same device is still found. Throws DiskToolError when the disk has gone or a mount
// remains.
void FormatHelperService::unmountAll(const std::string& name) {
    std::vector<MountEntry> mine;
    auto collect = [&] {
        std::lock_guard lock(devicesMutex_);
        std::vector<std::string> members;
        const auto disk = env_.devices.device(name);
        if (!disk)
            throw DiskToolError("Drive " + name + " went away.");
        // The disk's own number counts too, since a filesystem can sit directly on a disk without
        // partitions.
        members.push_back(disk->devNumber);
        for (const auto& partition : disk->partitions.value_or(std::vector<std::string>{}))
            if (auto p = env_.devices.device(partition))
                members.push_back(p->devNumber);
        std::vector<MountEntry> found;
        for (auto& m : env_.devices.mountTable())
            if (!m.devNumber.empty() &&
                std::find(members.begin(), members.end(), m.devNumber) != members.end())
                found.push_back(std::move(m));
        return found;
    };
    mine = collect();
    // Deepest first, so a volume mounted inside another one does not hold its parent.
    std::sort(mine.begin(), mine.end(), [](const MountEntry& a, const MountEntry& b) {
        // Path length is enough to order by depth, because a nested mount point has its parent's
        // path as a prefix: /media/a/b (10 characters) comes before /media/a (8).
        return a.mountPoint.string().size() > b.mountPoint.string().size();
    });
    for (const auto& m : mine) {
        env_.log.write("unmount: " + m.mountPoint.string() + " (" + m.source + ")");
        unmountWithoutForce(m.mountPoint);
    }
    // Reads the mount table afresh, since something may have been mounted while the loop ran.
    const auto left = collect();
    if (!left.empty())
        throw DiskToolError(
            fmt::format("{} is still mounted at {}.", name, left.front().mountPoint.string()));
}

FormatResult FormatHelperService::format(const FormatRequest& request,
                                         const std::function<bool()>& callerUnchanged) {
    env_.log.write(fmt::format("format: {} as {}", request.bsdName, toString(request.filesystem)));
    std::string label;
    try {
        validateRequest(request.bsdName, request.filesystem);
        // The program checked the name too; the helper trusts nothing it is sent.
        const auto outcome = VolumeNameValidator().normalise(request.volumeName, request.filesystem);
        if (!outcome.isOK())
            throw ValidationFailure(outcome.text);
        // The same field carries the refusal reason on failure and the normalised label on
        // success, so it is taken only after isOK.
        label = outcome.text;
        if (auto refusal = clusterSizeRefusal(request.clusterSizeBytes, request.filesystem))
            throw ValidationFailure(*refusal);
    } catch (const ValidationFailure& e) {
        env_.log.write(std::string("validateRequest: ") + e.what());
        return replyFailure(e.what());
    }
    // Taken after validation, so a refused request never occupies the name, and kept until this
    // function returns, on the error path as well.
    DiskClaim claim(claimsMutex_, claimed_, request.bsdName);
    if (!claim.held())
        return replyFailure("Drive " + request.bsdName + " is already being formatted.");
    try {
        return formatClaimed(request, label, callerUnchanged);
    } catch (const DiskToolError& e) {
        // Other exception types pass through to the caller; HelperServer::answer turns those into
        // a reply.
        env_.log.write(std::string("format: ") + e.what());
        return replyFailure(e.what());
    }
}

FormatResult FormatHelperService::formatClaimed(const FormatRequest& request, const std::string& label,
                                                const std::function<bool()>& callerUnchanged) {
    const std::string& name = request.bsdName;
    const bool fat32 = request.filesystem == FilesystemArg::fat32;
    if (!callerUnchanged())
        return replyFailure("The requesting program went away; " + name + " was not changed.");

    // Must precede the exclusive open, which refuses a disk that is still mounted.
    unmountAll(name);
    const auto node = env_.nodes.wholeDisk(name);
    KestruneSupport::UniqueFd disk = openDiskExclusively(node, name);
    const std::uint32_t blockSize = logicalBlockSize(disk.get()).value_or(deviceLayerBlockSize(name));
    // Repeats the earlier 4Kn check with the size the open disk itself reports, since the device
    // layer's figure may have been the 512 fallback.
    if (fat32 && blockSize != 512)
        return replyFailure(fourKnRefusal(name, blockSize));
    const std::uint64_t diskBytes = deviceBytes(disk.get(), name);
    // The start sector itself has to exist: 1 MiB in 512-byte sectors is 2048 sectors, the last
    // being 2047, so that disk is refused.
    if (diskBytes / blockSize <= kPartitionStartLBA)
        return replyFailure(fmt::format("Drive {} is too small to hold a partition.", name));

    // sfdisk must neither test the disk with a table re-read nor tell the kernel itself: both
    // fail while the disk is claimed, and the claim keeps udev and automounters off it meanwhile.
    const std::string script =
        fmt::format("label: dos\nstart={}, type={}\n", kPartitionStartLBA, fat32 ? "c" : "7");
    // The script names no size, so sfdisk lets the partition take the space after the start. The
    // wipe options clear old signatures that could otherwise be detected beside the new
    // filesystem.
    const auto partitioned = runProcess(
        env_.log, env_.tools.sfdisk,
        {"--no-reread", "--no-tell-kernel", "--wipe", "always", "--wipe-partitions", "always", node.string()},
        env_.limits.partition, script);
    if (partitioned.exitCode != 0)
        return replyFailure(fmt::format("Partitioning failed (exit {}): {}", partitioned.exitCode,
                                        trimmed(partitioned.standardError)));

    std::uint8_t mbr[512];
    // The first MBR entry begins at byte 446, with its start sector at offset 8 (byte 454) and its
    // sector count at offset 12 (byte 458). Reading them back catches a table that was not written
    // although sfdisk returned 0.
    if (fileio::preadFull(disk.get(), mbr, sizeof mbr, 0) != static_cast<long long>(sizeof mbr) ||
        littleEndian32(mbr + 454) != kPartitionStartLBA || littleEndian32(mbr + 458) == 0)
        return replyFailure("The new partition table of " + name + " does not read back as written.");
    // Widened to 64 bits before multiplying, because a 32-bit product would wrap at 4 GiB. The
    // disk must still be open here, as firstPartition works through its descriptor.
    const auto partition =
        env_.nodes.firstPartition(name, disk.get(), std::uint64_t{littleEndian32(mbr + 454)} * blockSize,
                                  std::uint64_t{littleEndian32(mbr + 458)} * blockSize);
    // mkfs claims the partition exclusively, which the kernel refuses while the disk is claimed.
    disk.reset();

    std::vector<std::string> args;
    std::string tool;
    if (fat32) {
        tool = env_.tools.mkfsVfat;
        args = {"-F", "32", "-n", label};
        // -s counts sectors per cluster, so 32768 bytes becomes 64; at 0 the option is left out
        // and mkfs chooses.
        if (request.clusterSizeBytes > 0)
            args.insert(args.end(), {"-s", std::to_string(request.clusterSizeBytes / 512)});
    } else {
        tool = env_.tools.mkfsExfat;
        args = {"-L", label};
    }
    args.push_back(partition.string());
    const auto made = runProcess(env_.log, tool, args, env_.limits.mkfs);
    // Unlike the replyFailure paths, this reply keeps the tool's real exit code and its output.
    if (made.exitCode != 0) {
        FormatResult r;
        r.exitCode = made.exitCode;
        r.stdoutText = made.standardOutput;
        r.stderrText = made.standardError;
        const std::string reason = trimmed(made.standardError);
        r.error = fmt::format("Format command failed (exit {})", made.exitCode) +
                  (reason.empty() ? "" : ": " + reason);
        return r;
    }

    FormatResult r;
    // Reports mkfs alone. Success is settled by the read-back below, so a reply can carry exit
    // code 0 and still be a failure.
    r.exitCode = 0;
    r.stdoutText = made.standardOutput;
    r.stderrText = made.standardError;
    std::string whyNot;
    const auto sectors = readRawSectors(node, blockSize, kPartitionStartLBA, whyNot);
    if (!sectors) {
        // The stick was written but nothing proves it: never report that as a pass.
        r.success = false;
        r.error = "Formatted, but the new sectors could not be read back for verification: " + whyNot;
        env_.log.write("format: " + *r.error);
        return r;
    }
    std::optional<std::uint8_t> expectedSectorsPerCluster;
    // The expectation is an 8-bit count: 65536 / 512 = 128 fits, while 131072 / 512 = 256 would
    // turn into 0, so larger sizes leave it unset.
    if (request.clusterSizeBytes > 0 && request.clusterSizeBytes / 512 <= 255)
        expectedSectorsPerCluster = static_cast<std::uint8_t>(request.clusterSizeBytes / 512);
    r.verification = SectorVerifier::verify(sectors->mbr, sectors->bootSector, request.filesystem,
                                            expectedSectorsPerCluster, label);
    r.success = r.verification->passed;
    if (!r.success)
        r.error = "Post-format verification failed";
    env_.log.write(fmt::format("format: {} {}", name, r.success ? "verified" : "failed verification"));
    return r;
}

VerificationResult FormatHelperService::verify(const VerifyRequest& request) {
    env_.log.write(fmt::format("verify: {} as {}", request.bsdName, toString(request.expectedFilesystem)));
    try {
        // No target filesystem is passed, so a disk with 4096-byte sectors can still be verified.
        validateRequest(request.bsdName, std::nullopt);
    } catch (const ValidationFailure& e) {
        env_.log.write(std::string("validateRequest: ") + e.what());
        return verificationFailure(e.what());
    }
    std::string whyNot;
    const auto sectors = readRawSectors(env_.nodes.wholeDisk(request.bsdName),
                                        deviceLayerBlockSize(request.bsdName), kPartitionStartLBA, whyNot);
    if (!sectors) {
        env_.log.write("verify: " + whyNot);
        // The detailed reason goes to the log only; the caller gets this general text.
        return verificationFailure("Raw sector read failed");
    }
    return SectorVerifier::verify(sectors->mbr, sectors->bootSector, request.expectedFilesystem, std::nullopt,
                                  request.expectedVolumeName);
}

} // namespace VelmoraFormatHelper
