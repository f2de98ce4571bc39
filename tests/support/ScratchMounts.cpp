/*
 * Mounts a tmpfs or an exFAT image for a test and takes it down again in the destructor. The
 * factories go through their steps in order; the first that fails fills whyNot and returns null.
 * What has been acquired is recorded in the object's fields, and the destructor goes by these to
 * undo it.
 */
#include "tests/support/ScratchMounts.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace VelmoraTest {

ScratchMount::~ScratchMount() {
    if (fuse_) {
        if (runCommand("fusermount -u " + shellQuote(mountPoint_.string())) != 0)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
    } else {
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    // Comes after the unmount, since the filesystem still uses the device until then.
    if (!loopDevice_.empty())
        runCommand("losetup -d " + shellQuote(loopDevice_));
}

std::unique_ptr<ScratchMount> ScratchMount::tmpfs(const fs::path& mountPoint, std::size_t sizeBytes,
                                                  std::string& whyNot) {
    std::error_code ec;
    // The error code is not looked at: if the folder is missing, the mount below fails and gives
    // the reason.
    fs::create_directories(mountPoint, ec);
    const std::string options = fmt::format("size={},mode=0755", sizeBytes);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        whyNot = fmt::format("cannot mount a tmpfs here ({})", std::strerror(errno));
        return nullptr;
    }
    // Created after the mount has succeeded, so a failed one leaves nothing to undo. The
    // constructor is private, which rules out make_unique.
    std::unique_ptr<ScratchMount> m(new ScratchMount);
    m->mountPoint_ = mountPoint;
    return m;
}

bool ScratchMount::remountReadOnly(std::string& whyNot) {
    // A remount changes the flags in place, so files written earlier stay. The kernel refuses it
    // while a file there is open for writing.
    if (::mount("tmpfs", mountPoint_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        whyNot = fmt::format("cannot remount the tmpfs read-only ({})", std::strerror(errno));
        return false;
    }
    return true;
}

std::unique_ptr<ScratchMount> ScratchMount::exfatFuse(const fs::path& mountPoint, const fs::path& image,
                                                      std::string& whyNot) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        whyNot = "no usable /dev/fuse";
        return nullptr;
    }
    if (runCommand("command -v mount.exfat-fuse") != 0 || runCommand("command -v mkfs.exfat") != 0) {
        whyNot = "exfat-fuse or exfatprogs is not installed";
        return nullptr;
    }
    if (runCommand(fmt::format("truncate -s 16M {} && mkfs.exfat {}", shellQuote(image.string()),
                               shellQuote(image.string()))) != 0) {
        whyNot = "mkfs.exfat failed";
        return nullptr;
    }
    int status = 0;
    std::string loop =
        captureCommand("losetup -f --show " + shellQuote(image.string()) + " 2>/dev/null", &status);
    // losetup prints a line such as "/dev/loop3"; its newline would otherwise end up inside the
    // quoted device name.
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
        loop.pop_back();
    if (status != 0 || loop.empty()) {
        whyNot = "no loop device available";
        return nullptr;
    }
    std::unique_ptr<ScratchMount> m(new ScratchMount);
    // Recorded before the mount is tried, so that a failure there still detaches the device.
    m->loopDevice_ = loop;
    std::error_code ec;
    fs::create_directories(mountPoint, ec);
    if (runCommand(
            fmt::format("mount.exfat-fuse {} {}", shellQuote(loop), shellQuote(mountPoint.string()))) != 0) {
        whyNot = "exfat-fuse cannot mount the image (FUSE unavailable?)";
        return nullptr; // the destructor releases the loop device
    }
    m->mountPoint_ = mountPoint;
    m->fuse_ = true;
    return m;
}

} // namespace VelmoraTest
