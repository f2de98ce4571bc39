/*
 * Turns the text files and links under a sysfs device folder into fields of a BlockDevice. Nearly
 * everything goes through readTextFile, whose nullopt means "skip this value", so a device that
 * vanishes halfway leaves fields unfilled instead of raising an error. readDeviceFolder has to run
 * first on a device, because it sets isPartition, which callers consult before they look for a USB
 * ancestor. The functions share no state and work only on their arguments.
 */
#include "KestruneCore/Services/USB/SysfsReading.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace KestruneCore::sysfs {

namespace {
// The attributes the drive description and the drive rules read; a partition has only the
// first three.
constexpr const char* kAttributes[] = {
    "dev",           "size",         "partition", "ro", "removable", "queue/logical_block_size",
    "device/vendor", "device/model", "device/rev"};
// Counts the leading entries of kAttributes that a partition has: dev, size and partition.
// Reordering the array without regard to this number would make partitions lose attributes.
constexpr std::size_t kPartitionAttributes = 3;

// Gives -1 for a folder without a readable number, which is how readDeviceFolder tells partitions
// from other subfolders of a disk such as queue or holders.
int partitionNumber(const fs::path& folder) {
    auto text = readTextFile(folder / "partition");
    int n = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc())
        return -1;
    return n;
}
} // namespace

std::optional<std::string> readTextFile(const fs::path& path) {
    // O_NONBLOCK keeps the open from hanging if the path turns out to be a pipe without a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error discards what was already gathered, so callers get a whole value or none.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Only one line break goes; further ones and trailing blanks stay, as in padded vendor names.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::map<std::string, std::string> readKeyValueFile(const fs::path& path) {
    std::map<std::string, std::string> out;
    auto text = readTextFile(path);
    if (!text)
        return out;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', so a value may itself contain one: "A=b=c" gives key "A" and
        // value "b=c". Lines without '=' or with an empty key are skipped, and a repeated key
        // keeps its last value.
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

void readDeviceFolder(const fs::path& folder, BlockDevice& device) {
    std::error_code ec;
    device.isPartition = fs::exists(folder / "partition", ec);
    const std::size_t count = device.isPartition ? kPartitionAttributes : std::size(kAttributes);
    for (std::size_t i = 0; i < count; ++i)
        if (auto value = readTextFile(folder / kAttributes[i]))
            device.attributes[kAttributes[i]] = *value;
    if (auto dev = device.attribute("dev"))
        device.devNumber = *dev;

    if (!device.isPartition) {
        std::vector<std::pair<int, std::string>> numbered;
        fs::directory_iterator it(folder, ec);
        if (!ec) {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    break;
                // Sorting on the number rather than the name puts sdb2 before sdb10.
                const int n = partitionNumber(it->path());
                if (n >= 0)
                    numbered.emplace_back(n, it->path().filename().string());
            }
        }
        // A listing that broke off is dropped as a whole, leaving device.partitions as it was
        // rather than filled with a partial list.
        if (!ec) {
            std::sort(numbered.begin(), numbered.end());
            std::vector<std::string> names;
            for (auto& [n, name] : numbered)
                names.push_back(std::move(name));
            device.partitions = std::move(names);
        }
    }
    ec.clear();
    for (fs::directory_iterator it(folder / "holders", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        device.holders.push_back(it->path().filename().string());
}

void readUSBAncestor(const fs::path& folder, const fs::path& top, BlockDevice& device) {
    std::error_code ec;
    // Besides `top`, the walk ends at the filesystem root, so a folder outside `top` cannot loop
    // forever.
    for (fs::path p = folder.parent_path(); p != top && p.has_relative_path() && p != p.parent_path();
         p = p.parent_path()) {
        const fs::path subsystem = fs::read_symlink(p / "subsystem", ec);
        // A folder without a subsystem link is passed over, not treated as the end of the walk.
        // USB interfaces also belong to "usb"; the DEVTYPE test below skips them to reach the
        // device itself.
        if (ec || subsystem.filename() != "usb")
            continue;
        const auto uevent = readKeyValueFile(p / "uevent");
        auto type = uevent.find("DEVTYPE");
        if (type == uevent.end() || type->second != "usb_device")
            continue;
        device.hasUSBAncestor = true;
        device.usbSpeed = readTextFile(p / "speed");
        return;
    }
}

std::vector<std::string> parseSwaps(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string path;
        // Tests the prefix only, so a swap file such as /swapfile is left out.
        if ((fields >> path) && path.rfind("/dev/", 0) == 0)
            names.push_back(fs::path(path).filename().string());
    }
    return names;
}

std::optional<std::int64_t> statvfsAvailable(const fs::path& mountPoint) {
    struct statvfs st {};
    if (::statvfs(mountPoint.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. Both are widened before multiplying.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

} // namespace KestruneCore::sysfs
