/*
 * Builds an ext4 volume in steps: sized image, mkfs, loop device, mount. A failing command records
 * whyNot_ and returns with mounted_ still false, and the destructor undoes only the steps that
 * were reached.
 */
#include "tests/support/LoopMount.h"

#include <fstream>

namespace fs = std::filesystem;

namespace VelmoraTest {

LoopMount::LoopMount(std::int64_t bytes) {
    const fs::path image = dir_.path() / "volume.img";
    mountPoint_ = dir_.path() / "mnt";
    fs::create_directories(mountPoint_);
    fs::create_directories(outside());
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(bytes));
    if (runCommand("command -v mkfs.ext4") != 0 || runCommand("command -v losetup") != 0) {
        whyNot_ = "mkfs.ext4 or losetup is missing";
        return;
    }
    if (runCommand("mkfs.ext4 -q -F -m 0 " + shellQuote(image.string())) != 0) {
        whyNot_ = "mkfs.ext4 failed";
        return;
    }
    int status = 0;
    device_ = captureCommand("losetup -f --show " + shellQuote(image.string()) + " 2>/dev/null", &status);
    device_ = device_.substr(0, device_.find('\n'));
    if (status != 0 || device_.empty()) {
        whyNot_ = "no loop device could be attached (losetup -f)";
        // The captured text may be no usable device here; clearing it keeps the destructor from
        // detaching it.
        device_.clear();
        return;
    }
    if (runCommand("mount -t ext4 " + shellQuote(device_) + " " + shellQuote(mountPoint_.string())) != 0) {
        whyNot_ = "mounting an ext4 loop device is not permitted here";
        return;
    }
    mounted_ = true;
}

LoopMount::~LoopMount() {
    // Unmounting comes first because a mounted filesystem keeps its loop device busy. When only
    // the mount failed, the device is still detached.
    if (mounted_)
        runCommand("umount " + shellQuote(mountPoint_.string()));
    if (!device_.empty())
        runCommand("losetup -d " + shellQuote(device_));
}

} // namespace VelmoraTest
