#include "KestruneCore/Services/USB/SysfsReading.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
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
constexpr std::size_t kPartitionAttributes = 3;

int partitionNumber(int folderFd, const std::string& entry) {
    auto text = readTextFile(entry + "/partition", folderFd);
    int n = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), n).ec != std::errc())
        return -1;
    return n;
}
} // namespace

std::optional<std::string> readTextFile(const fs::path& path, int folderFd) {
    const int fd = ::openat(folderFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::map<std::string, std::string> parseKeyValues(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

std::map<std::string, std::string> readKeyValueFile(const fs::path& path, int folderFd) {
    return parseKeyValues(readTextFile(path, folderFd).value_or(""));
}

void readDeviceFolder(const fs::path& folder, BlockDevice& device, bool withUevent) {
    // Every file is opened relative to the folder: sysfs paths are deep, and walking them
    // again for each attribute would cost more than the reads.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    struct stat st {};
    device.isPartition = ::fstatat(dir, "partition", &st, 0) == 0;
    const std::size_t count = device.isPartition ? kPartitionAttributes : std::size(kAttributes);
    for (std::size_t i = 0; i < count; ++i)
        if (auto value = readTextFile(kAttributes[i], dir))
            device.attributes[kAttributes[i]] = *value;
    std::error_code ec;
    if (withUevent)
        device.properties = readKeyValueFile("uevent", dir);
    if (auto dev = device.attribute("dev"))
        device.devNumber = *dev;

    if (!device.isPartition) {
        std::vector<std::pair<int, std::string>> numbered;
        fs::directory_iterator it(folder, ec);
        if (!ec) {
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec)
                    break;
                // The kernel names a partition after its disk ("sdb1", "nvme0n1p1"); the
                // disk's other entries need no look.
                std::string name = it->path().filename().string();
                if (name.size() <= device.name.size() ||
                    name.compare(0, device.name.size(), device.name) != 0)
                    continue;
                const int n = partitionNumber(dir, name);
                if (n >= 0)
                    numbered.emplace_back(n, std::move(name));
            }
        }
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
    ::close(dir);
}

void readUSBAncestor(const fs::path& folder, const fs::path& top, BlockDevice& device) {
    std::error_code ec;
    for (fs::path p = folder.parent_path(); p != top && p.has_relative_path() && p != p.parent_path();
         p = p.parent_path()) {
        const fs::path subsystem = fs::read_symlink(p / "subsystem", ec);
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
        if ((fields >> path) && path.rfind("/dev/", 0) == 0)
            names.push_back(fs::path(path).filename().string());
    }
    return names;
}

std::optional<std::int64_t> statvfsAvailable(const fs::path& mountPoint) {
    struct statvfs st {};
    if (::statvfs(mountPoint.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

} // namespace KestruneCore::sysfs
