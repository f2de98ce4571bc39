/*
 * Builds one fake disk for each ground on which formatting is refused and compares the exact text
 * that DriveRules::refusalReason returns, with nullopt meaning that the disk may be formatted. The
 * disks start out alike and differ in a single obstacle, so each message can be traced to its
 * cause.
 */
#include "KestruneCore/Services/USB/DriveRules.h"

#include <fstream>

#include <gtest/gtest.h>

#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "tests/support/SysfsFixture.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using VelmoraTest::FakeDisk;

// What the format helper refuses, whatever the request says.
TEST(DriveRules, RefusalReasons) {
    VelmoraTest::TempDir dir;
    VelmoraTest::SysfsTree tree(dir.path() / "root");
    auto disk = [](const std::string& name, int minor) {
        FakeDisk d;
        d.name = name;
        d.minor = minor;
        d.udev = {{"ID_BUS", "usb"}, {"ID_PART_TABLE_TYPE", "dos"}};
        d.partitions = {{1, {{"ID_FS_TYPE", "vfat"}}}, {2, {{"ID_FS_TYPE", "ext4"}}}};
        return d;
    };
    tree.addDisk(disk("sdb", 16));
    FakeDisk sata = disk("sda", 0);
    // Both the USB speed and the bus property have to go, so that neither source still places the
    // disk on USB.
    sata.usbSpeed.reset();
    sata.udev["ID_BUS"] = "ata";
    tree.addDisk(sata);
    tree.addDisk(disk("sdc", 32));
    tree.mount("sdc2", "/home", "ext4");
    tree.addDisk(disk("sdd", 48));
    // Sysfs lists the devices built on top of a partition in its holders folder; the entry's name
    // reappears in the message.
    std::filesystem::create_directories(tree.root() / "sys/class/block/sdd2/holders/dm-0");
    tree.addDisk(disk("sde", 64));
    tree.addDisk(disk("sdf", 80));
    // Appended, so that whatever the file already holds is kept.
    std::ofstream(tree.root() / "proc/swaps", std::ios::app) << "/dev/sdf1 partition 1024 0 -2\n";
    tree.addDisk(disk("sdg", 96));
    tree.mount("sdg1", "/media/dj/STICK", "vfat");

    SysfsTreeDeviceLayer layer(tree.root());
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"sdb", std::nullopt},
        {"sdg", std::nullopt}, // an ordinary mount is the helper's to unmount
        {"sdb1", "Not a whole disk: sdb1"},
        {"loop0", "Not a whole disk: loop0"},
        {"sdz", "No such disk: sdz"},
        {"sda", "sda is not on the USB bus."},
        {"sdc", "sdc2 holds a system filesystem mounted at /home."},
        {"sdd", "sdd2 is in use by dm-0."},
        {"sdf", "sdf1 is in use as swap."},
    };
    for (const auto& [name, reason] : cases)
        EXPECT_EQ(DriveRules::refusalReason(layer, name), reason) << name;
    // Only the size changes, which leaves the missing medium as the one reason to refuse.
    tree.setSize("sde", 0);
    EXPECT_EQ(DriveRules::refusalReason(layer, "sde"), "sde has no medium.");
}
