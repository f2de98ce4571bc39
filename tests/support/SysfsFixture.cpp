/*
 * Builds a folder tree that mimics what the kernel and udev show about disks: sys, proc, dev and
 * the udev database, all below one root. addDisk writes a disk with its partitions, and the other
 * methods change single facts afterwards. devNumbers_ ties the parts together: it maps a device
 * name to its "major:minor", from which the udev file names and the mount table are made. A device
 * therefore has to be added before setProperty or mount can name it.
 */
#include "tests/support/SysfsFixture.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace VelmoraTest {

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// One "E:key=value" line per property, such as E:ID_FS_TYPE=vfat, the form readDatabase takes
// apart again.
void writeDatabase(const fs::path& file, const std::map<std::string, std::string>& properties) {
    std::string text;
    for (const auto& [key, value] : properties)
        text += "E:" + key + "=" + value + "\n";
    write(file, text);
}

// Splits at the first equals sign, so "E:A=b=c" gives A the value "b=c". Other lines are skipped,
// and a missing file gives an empty map.
std::map<std::string, std::string> readDatabase(const fs::path& file) {
    std::map<std::string, std::string> properties;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("E:", 0) == 0 && line.find('=') != std::string::npos)
            properties[line.substr(2, line.find('=') - 2)] = line.substr(line.find('=') + 1);
    return properties;
}

// Fields in mountinfo are separated by spaces, so blanks and backslashes in a path are written as
// three octal digits: "My Disk" becomes "My\040Disk".
std::string escapeMountPath(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\')
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

} // namespace

SysfsTree::SysfsTree(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "sys/class/block");
    fs::create_directories(root_ / "sys/bus/usb");
    fs::create_directories(root_ / "run/udev/data");
    fs::create_directories(root_ / "dev");
    write(root_ / "proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n");
    writeMountInfo();
}

// Follows the link in sys/class/block to the real folder; canonical throws when the device does
// not exist.
fs::path SysfsTree::deviceFolder(const std::string& name) const {
    return fs::canonical(root_ / "sys/class/block" / name);
}

void SysfsTree::addDisk(const FakeDisk& disk) {
    // Each disk gets a host number of its own, which keeps the folders of two disks apart.
    const int host = nextHost_++;
    fs::path parent;
    // The speed decides the kind of disk. With one, the disk is nested below a USB interface and a
    // USB device, so a reader climbing from the disk through its parent folders meets both, the
    // speed file at the device. Without one it hangs below an ata folder that has no USB ancestor.
    if (disk.usbSpeed) {
        const fs::path usbDevice = root_ / fmt::format("sys/devices/pci0000:00/usb{}/{}-1", host, host);
        fs::create_directories(usbDevice);
        fs::create_symlink(fs::relative(root_ / "sys/bus/usb", usbDevice), usbDevice / "subsystem");
        write(usbDevice / "uevent", "DEVTYPE=usb_device\nDRIVER=usb\n");
        write(usbDevice / "speed", *disk.usbSpeed + "\n");
        const fs::path interface = usbDevice / fmt::format("{}-1:1.0", host);
        fs::create_directories(interface);
        fs::create_symlink(fs::relative(root_ / "sys/bus/usb", interface), interface / "subsystem");
        write(interface / "uevent", "DEVTYPE=usb_interface\nDRIVER=usb-storage\n");
        parent = interface / fmt::format("host{}/target{}:0:0/{}:0:0:0", host, host, host);
    } else {
        parent = root_ / fmt::format("sys/devices/pci0000:00/ata{}/host{}/target{}:0:0/{}:0:0:0", host, host,
                                     host, host);
    }
    write(parent / "vendor", disk.sysVendor + "\n");
    write(parent / "model", disk.sysModel + "\n");
    write(parent / "rev", disk.sysRevision + "\n");

    const fs::path folder = parent / "block" / disk.name;
    const std::string dev = fmt::format("{}:{}", disk.major, disk.minor);
    write(folder / "dev", dev + "\n");
    write(folder / "size", fmt::format("{}\n", disk.sectors));
    write(folder / "ro", disk.readOnly + "\n");
    write(folder / "removable", disk.removable + "\n");
    write(folder / "queue/logical_block_size", disk.logicalBlockSize + "\n");
    write(folder / "uevent",
          fmt::format("MAJOR={}\nMINOR={}\nDEVNAME={}\nDEVTYPE=disk\n", disk.major, disk.minor, disk.name));
    fs::create_directories(folder / "holders");
    // Links are relative to the folder that holds them, as in the real sysfs; this one is "../..".
    // They stay inside the tree wherever its root lies.
    fs::create_symlink(fs::relative(parent, folder), folder / "device");
    fs::create_symlink(fs::relative(folder, root_ / "sys/class/block"),
                       root_ / "sys/class/block" / disk.name);
    devNumbers_[disk.name] = dev;
    // The database file is named after the number, not the device: disk 8:16 is found under
    // "b8:16". Without a udev entry neither the disk nor its partitions get such a file.
    if (disk.hasUdevEntry)
        writeDatabase(root_ / "run/udev/data" / ("b" + dev), disk.udev);
    // An ordinary file holding the given first bytes takes the place of the device node.
    if (disk.deviceStart)
        write(root_ / "dev" / disk.name, std::string(disk.deviceStart->begin(), disk.deviceStart->end()));

    for (const auto& p : disk.partitions) {
        const std::string name = disk.name + std::to_string(p.number);
        const fs::path pf = folder / name;
        // A partition's minor number is the disk's plus its own: partition 1 of sdb at 8:16 is
        // sdb1 at 8:17.
        const std::string pdev = fmt::format("{}:{}", disk.major, disk.minor + p.number);
        write(pf / "dev", pdev + "\n");
        write(pf / "partition", fmt::format("{}\n", p.number));
        write(pf / "size", fmt::format("{}\n", p.sectors));
        write(pf / "uevent", fmt::format("MAJOR={}\nMINOR={}\nDEVNAME={}\nDEVTYPE=partition\nPARTN={}\n",
                                         disk.major, disk.minor + p.number, name, p.number));
        fs::create_directories(pf / "holders");
        fs::create_symlink(fs::relative(pf, root_ / "sys/class/block"), root_ / "sys/class/block" / name);
        devNumbers_[name] = pdev;
        if (disk.hasUdevEntry)
            writeDatabase(root_ / "run/udev/data" / ("b" + pdev), p.udev);
    }
}

void SysfsTree::removeDisk(const std::string& name) {
    // Has to be resolved first, because it goes through the link that the loop removes.
    const fs::path folder = deviceFolder(name);
    for (auto it = devNumbers_.begin(); it != devNumbers_.end();) {
        // The digit check tells partitions from other disks with the same beginning: removing sdb
        // takes sdb1 along but leaves sdba.
        if (it->first.rfind(name, 0) == 0 &&
            (it->first == name || std::isdigit(static_cast<unsigned char>(it->first[name.size()])))) {
            fs::remove(root_ / "sys/class/block" / it->first);
            fs::remove(root_ / "run/udev/data" / ("b" + it->second));
            it = devNumbers_.erase(it);
        } else {
            ++it;
        }
    }
    // The partition folders lie inside this one and go with it.
    fs::remove_all(folder);
    fs::remove(root_ / "dev" / name);
}

void SysfsTree::setProperty(const std::string& device, const std::string& key, const std::string& value) {
    // Throws for a device that was not added. The whole file is read and written back, which keeps
    // the other properties.
    const fs::path file = root_ / "run/udev/data" / ("b" + devNumbers_.at(device));
    auto properties = readDatabase(file);
    properties[key] = value;
    writeDatabase(file, properties);
}

void SysfsTree::setSize(const std::string& device, std::int64_t sectors) {
    write(deviceFolder(device) / "size", fmt::format("{}\n", sectors));
}

void SysfsTree::mount(const std::string& device, const fs::path& point, const std::string& fsType) {
    mounts_.push_back({device, point, fsType});
    writeMountInfo();
}

void SysfsTree::unmount(const std::string& device) {
    // Drops every mount of the device, whatever its mount point.
    std::erase_if(mounts_, [&](const Mount& m) { return m.device == device; });
    writeMountInfo();
}

// Writes the whole table anew: a fixed root line with id 22, then each mount as its child with ids
// from 100, such as "100 22 8:17 / /media/stick ... /dev/sdb1 rw". Unmount a device before
// removing its disk, since at() throws here for a name no longer in devNumbers_.
void SysfsTree::writeMountInfo() const {
    std::string text = "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
    int id = 100;
    for (const auto& m : mounts_) {
        text +=
            fmt::format("{} 22 {} / {} rw,nosuid,nodev shared:{} - {} /dev/{} rw\n", id,
                        devNumbers_.at(m.device), escapeMountPath(m.point.string()), id, m.fsType, m.device);
        ++id;
    }
    write(root_ / "proc/self/mountinfo", text);
}

} // namespace VelmoraTest
