/*
 * Attaches an image to a free loop device through losetup and detaches it in the destructor. An
 * empty node_ marks failure, with the reason in whyNot_.
 */
#include "tests/support/LoopDevice.h"

#include <fstream>

#include <fmt/format.h>

#include "tests/support/TempDir.h"

namespace VelmoraTest {

LoopDevice::LoopDevice(const std::filesystem::path& image, Options options) {
    if (runCommand("command -v losetup >/dev/null") != 0) {
        whyNot_ = "losetup is missing (package mount)";
        return;
    }
    std::string command = "losetup -f --show";
    if (options.offset > 0)
        command += fmt::format(" --offset {}", options.offset);
    if (options.sizeLimit > 0)
        command += fmt::format(" --sizelimit {}", options.sizeLimit);
    if (options.sectorSize != 512)
        command += fmt::format(" --sector-size {}", options.sectorSize);
    int status = 0;
    std::string out = captureCommand(command + " " + shellQuote(image.string()) + " 2>&1", &status);
    // Error output is merged in, so a zero status is not enough: the first line must also begin
    // with /dev/loop.
    out = out.substr(0, out.find('\n'));
    if (status != 0 || out.rfind("/dev/loop", 0) != 0) {
        whyNot_ = "no loop device could be attached here (losetup: " + out + ")";
        return;
    }
    node_ = out;
}

LoopDevice::~LoopDevice() {
    if (!node_.empty())
        runCommand("losetup -d " + shellQuote(node_.string()));
}

void makeSparseImage(const std::filesystem::path& image, std::uint64_t bytes) {
    // Opening the stream creates or empties the file, since resize_file needs an existing one.
    std::ofstream(image).close();
    std::filesystem::resize_file(image, bytes);
}

} // namespace VelmoraTest
