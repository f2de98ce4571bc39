/*
 * Builds made-up disks as sysfs, udev and mount data under a temporary folder, then compares what
 * DriveEnumerator reports with hand-written USBDrive records. The fixture is layered: SysfsTree
 * writes the files, SysfsTreeDeviceLayer reads them back, and DriveEnumerator turns what the layer
 * returns into drives. Static descriptions are checked with a direct call, while the live list is
 * checked by changing the tree, posting an event on the layer and polling the enumerator's change
 * fd. That order matters, because an event carries just an action and a name and the details have
 * to be in the tree by then. Two tests need system tools, sfdisk and losetup, and skip themselves
 * when these are unavailable.
 */
#include "KestruneCore/Services/USB/DriveEnumerator.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <poll.h>

#include <gtest/gtest.h>

#include "KestruneCore/Services/USB/DriveRules.h"
#include "KestruneCore/Services/USB/SysfsTreeDeviceLayer.h"
#include "KestruneCore/Services/USB/UdevDeviceLayer.h"
#include "KestruneSupport/FileOps.h"
#include "tests/support/SysfsFixture.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using VelmoraTest::FakeDisk;
using VelmoraTest::FakePartition;
namespace fs = std::filesystem;

namespace {

// Partition type GUIDs in lower case, as the GPT fixtures store them under ID_PART_ENTRY_TYPE. The
// fixtures with a DOS table put a type number such as 0xc under the same key.
constexpr const char* kEFI = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr const char* kAPFS = "7c3457ef-0000-11aa-aa11-00306543ecac";
constexpr const char* kMSData = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";

// Udev properties shared by the USB fixtures. The _ENC values write a blank as \x20 and keep the
// padding, so "Flash\x20Disk" plus four trailing \x20 must come out as "Flash Disk".
std::map<std::string, std::string> usbDisk(const std::string& table) {
    std::map<std::string, std::string> p = {{"ID_BUS", "usb"},
                                            {"ID_VENDOR", "Generic"},
                                            {"ID_VENDOR_ENC", "Generic\\x20"},
                                            {"ID_MODEL", "Flash_Disk"},
                                            {"ID_MODEL_ENC", "Flash\\x20Disk\\x20\\x20\\x20\\x20"},
                                            {"ID_REVISION", "8.07"}};
    // An empty argument leaves the key out altogether, which stands for a disk on which udev found
    // no partition table.
    if (!table.empty())
        p["ID_PART_TABLE_TYPE"] = table;
    return p;
}

// Baseline stick that many tests copy and alter. Keep it in step with expectedFat32Stick, which
// spells out the record it must produce. Disks given to the same tree need different names and
// minors; the tests step the minor by 16, which leaves numbers free for the partitions.
FakeDisk fat32Stick(const std::string& name = "sdb", int minor = 16) {
    FakeDisk d;
    d.name = name;
    d.minor = minor;
    d.udev = usbDisk("dos");
    d.partitions = {{1,
                     {{"ID_FS_TYPE", "vfat"},
                      {"ID_FS_LABEL", "DJ_SET"},
                      {"ID_FS_LABEL_ENC", "DJ\\x20SET"},
                      {"ID_PART_ENTRY_TYPE", "0xc"}}}};
    return d;
}

// The record for an unmounted fat32Stick, so mount point and free space are null. Size, link speed
// and sector size are not set in fat32Stick and come from FakeDisk's defaults: 62,500,000 sectors
// of 512 bytes are 32,000,000,000 bytes. The revision "8.07" is expected in the serial field.
USBDrive expectedFat32Stick(const std::string& name = "sdb") {
    return USBDrive{name,
                    std::nullopt,
                    "DJ SET",
                    "Generic",
                    "Flash Disk",
                    "8.07",
                    62'500'000LL * 512,
                    std::nullopt,
                    Filesystem::fat32,
                    PartitionScheme::mbr,
                    1,
                    USBLinkSpeed::usb2,
                    false,
                    true,
                    512};
}

// Smallest boot sector the scheme parser can judge. The partition table starts at byte 446 and the
// type is the fifth byte of an entry, hence 450 for the first partition. The signature is 0x55
// then 0xAA, in that order, in the last two bytes.
std::vector<std::uint8_t> sector0(std::uint8_t firstType, bool signature = true) {
    std::vector<std::uint8_t> s(512, 0);
    s[450] = firstType;
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

class DriveEnumeratorTest : public ::testing::Test {
protected:
    // The order of these three members matters: the tree is built from the folder's path and the
    // layer from the tree's root, and members are initialised from top to bottom and destroyed in
    // reverse.
    VelmoraTest::TempDir dir;
    VelmoraTest::SysfsTree tree{dir.path() / "root"};
    std::shared_ptr<SysfsTreeDeviceLayer> layer = std::make_shared<SysfsTreeDeviceLayer>(tree.root());

    // Reads the mount table anew on each call, so a mount added to the tree since the last call is
    // taken into account.
    std::optional<USBDrive> describe(const std::string& name) {
        return DriveEnumerator::usbDrive(*layer, name, layer->mountTable());
    }
};

// Waits for the enumerator's list to satisfy `condition`, following its change fd.
::testing::AssertionResult waitFor(DriveEnumerator& enumerator,
                                   const std::function<bool(const std::vector<USBDrive>&)>& condition,
                                   std::vector<USBDrive>* last = nullptr) {
    // One deadline covers the whole wait. A run of changes that never satisfies the condition
    // therefore cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The list is taken before the first poll, so a state that has already been reached returns at
    // once instead of waiting for another change.
    std::vector<USBDrive> drives = enumerator.takeDrives();
    while (!condition(drives)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ::testing::AssertionFailure()
                   << "list never reached the expected state (" << drives.size() << " drives)";
        // The result of poll is not needed. After a wake-up, a timeout or an interruption the list
        // is taken again, and the time check above ends the loop.
        pollfd p{enumerator.changeFd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        drives = enumerator.takeDrives();
    }
    // Written on success alone, so callers assert the result before they read the list.
    if (last)
        *last = drives;
    return ::testing::AssertionSuccess();
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> ids(const std::vector<USBDrive>& drives) {
    std::vector<std::string> out;
    for (const auto& d : drives)
        out.push_back(d.id);
    return out;
}

} // namespace

namespace KestruneCore {
// Readable failure messages.
void PrintTo(const USBDrive& d, std::ostream* os) {
    *os << d.id << " mount=" << d.mountURL.value_or("-") << " name=" << d.volumeName.value_or("-")
        << " vendor=" << d.vendor.value_or("-") << " model=" << d.model.value_or("-")
        << " rev=" << d.serial.value_or("-") << " size=" << d.totalCapacityBytes
        << " free=" << (d.freeCapacityBytes ? std::to_string(*d.freeCapacityBytes) : "-")
        << " fs=" << (d.filesystem ? toString(*d.filesystem) : "-")
        << " scheme=" << (d.partitionScheme ? toString(*d.partitionScheme) : "-")
        << " parts=" << d.partitionCount << " speed=" << toString(d.usbLinkSpeed)
        << " writable=" << d.isWritable << " sector=" << d.logicalSectorSize;
}
} // namespace KestruneCore

TEST_F(DriveEnumeratorTest, DescribesEachKindOfDisk) {
    // A GPT stick: EFI system partition first, the music on an exFAT second partition.
    FakeDisk gpt;
    gpt.name = "sdc";
    gpt.minor = 32;
    gpt.usbSpeed = "5000";
    // With a GPT table the volume worth reporting is not the first partition. Partition 1 is a
    // readable vfat, yet the expected name and filesystem are those of partition 2.
    gpt.udev = usbDisk("gpt");
    gpt.partitions = {
        {1, {{"ID_FS_TYPE", "vfat"}, {"ID_FS_LABEL", "EFI"}, {"ID_PART_ENTRY_TYPE", kEFI}}},
        {2, {{"ID_FS_TYPE", "exfat"}, {"ID_FS_LABEL", "Music"}, {"ID_PART_ENTRY_TYPE", kMSData}}}};
    // An APFS container partition that nothing here can read.
    FakeDisk apfs = gpt;
    // Everything not overridden here, including the vendor and model properties, is carried over
    // from the GPT stick.
    apfs.name = "sdd";
    apfs.minor = 48;
    apfs.usbSpeed = "10000";
    apfs.partitions = {{1, {{"ID_PART_ENTRY_TYPE", kEFI}, {"ID_FS_TYPE", "vfat"}}},
                       {2, {{"ID_PART_ENTRY_TYPE", kAPFS}}}};
    FakeDisk sata;
    sata.name = "sda";
    sata.minor = 0;
    // With no USB speed and an ATA bus property, nothing about this disk points to USB.
    sata.usbSpeed.reset();
    sata.removable = "0";
    sata.udev = {{"ID_BUS", "ata"}, {"ID_PART_TABLE_TYPE", "gpt"}};
    FakeDisk nvme = fat32Stick("nvme0n1", 0);
    // This disk and the loop device below are copies of the USB stick with just the name and
    // device numbers changed. Their properties still say usb, so the bus cannot be what keeps them
    // off the list.
    nvme.major = 259;
    FakeDisk loop = fat32Stick("loop3", 3);
    loop.major = 7;
    FakeDisk emptyReader = fat32Stick("sde", 64);
    // A reader without a card still exists as a block device, but with a size of zero.
    emptyReader.sectors = 0;
    emptyReader.partitions.clear();
    emptyReader.udev = usbDisk("");
    // A USB SSD: fixed, 4K sectors, no partition table, the filesystem on the whole disk.
    FakeDisk ssd;
    ssd.name = "sdf";
    ssd.minor = 80;
    ssd.usbSpeed = "20000";
    ssd.removable = "0";
    ssd.logicalBlockSize = "4096";
    ssd.readOnly = "1";
    ssd.udev = usbDisk("");
    ssd.udev["ID_FS_TYPE"] = "ntfs";
    ssd.udev["ID_FS_LABEL"] = "Backup";
    // Readable but without a signature, which gives the scheme none. A disk whose first sector
    // cannot be read gives unknown instead, as sdh shows.
    ssd.deviceStart = std::vector<std::uint8_t>(512, 0); // a boot sector with no table
    // No udev daemon: bus from the sysfs ancestors, strings from the SCSI inquiry, the table
    // from the first sector, the filesystem from the mount.
    FakeDisk bare = fat32Stick("sdg", 96);
    bare.hasUdevEntry = false;
    bare.usbSpeed = "12";
    // Vendor and model are padded with blanks to 8 and 16 characters, the fixed widths of a SCSI
    // inquiry. The expected strings further down have no padding.
    bare.sysVendor = "SanDisk ";
    bare.sysModel = "Cruzer Blade    ";
    bare.sysRevision = "1.26";
    bare.deviceStart = sector0(0x0c);
    FakeDisk unreadable = fat32Stick("sdh", 112);
    unreadable.udev.erase("ID_PART_TABLE_TYPE");
    // With this table type and no start-of-disk bytes, sdh must report unknown and not none:
    // failing to identify a table is kept apart from knowing that there is none.
    unreadable.udev["ID_PART_TABLE_TYPE"] = "atari";
    for (const auto& d : {fat32Stick(), gpt, apfs, sata, nvme, loop, emptyReader, ssd, bare, unreadable})
        tree.addDisk(d);
    const fs::path mountPoint = dir.path() / "media" / "DJ SET";
    // The folder has to exist for its free space to be measured. The blank in its name must also
    // survive the trip through the mount table, since mountURL is compared with this very path.
    fs::create_directories(mountPoint);
    tree.mount("sdb1", mountPoint, "vfat");
    // The test creates no folder for this mount point. The record expected for sdc accordingly has
    // a mount point but no free space.
    tree.mount("sdc2", "/media/dj/Music", "exfat");
    tree.mount("sdg1", "/media/dj/SANDISK", "vfat");

    // The free space is that of the real folder behind the mount point, which other programs
    // change: it is taken from the description and only required to be there.
    auto stick = expectedFat32Stick();
    stick.mountURL = mountPoint;
    for (const char* name : {"sdb", "sdb1"}) {
        const auto described = describe(name);
        ASSERT_TRUE(described && described->freeCapacityBytes) << name;
        // Copied over before the comparison, so the equality below covers every field except this
        // one.
        stick.freeCapacityBytes = described->freeCapacityBytes;
        EXPECT_EQ(described, stick) << name << ": a partition resolves to its whole disk";
    }

    // Starting from the plain stick's record works because both fixtures share usbDisk's strings
    // and the default size. Only what the GPT layout changes is set below.
    auto music = expectedFat32Stick("sdc");
    music.mountURL = fs::path("/media/dj/Music");
    // This fixture sets ID_FS_LABEL without the _ENC form, so the plain label has to serve when
    // the encoded one is absent.
    music.volumeName = "Music";
    music.filesystem = Filesystem::exfat;
    music.partitionScheme = PartitionScheme::gpt;
    music.partitionCount = 2;
    music.usbLinkSpeed = USBLinkSpeed::usb3;
    EXPECT_EQ(describe("sdc"), music);

    auto container = music;
    container.id = "sdd";
    container.mountURL.reset();
    container.volumeName.reset();
    // Derived from the partition type GUID alone, since partition 2 has no ID_FS_TYPE. The vfat on
    // the EFI partition must not be reported in its place.
    container.filesystem = Filesystem::apfs;
    container.usbLinkSpeed = USBLinkSpeed::usb3_10;
    EXPECT_EQ(describe("sdd"), container);

    // Each must yield nullopt, for different reasons: wrong bus, unsupported kinds of device, no
    // medium, and sdz, which was never added to the tree.
    for (const char* name : {"sda", "nvme0n1", "loop3", "sde", "sdz"})
        EXPECT_EQ(describe(name), std::nullopt) << name;

    const auto ssdDrive = describe("sdf");
    ASSERT_TRUE(ssdDrive);
    EXPECT_EQ(ssdDrive->filesystem, Filesystem::ntfs);
    EXPECT_EQ(ssdDrive->volumeName, "Backup");
    EXPECT_EQ(ssdDrive->partitionScheme, PartitionScheme::none);
    // Zero partitions and a known filesystem go together here, because the ntfs properties sit on
    // the disk itself.
    EXPECT_EQ(ssdDrive->partitionCount, 0);
    EXPECT_EQ(ssdDrive->usbLinkSpeed, USBLinkSpeed::usb3_20);
    EXPECT_EQ(ssdDrive->logicalSectorSize, 4096);
    EXPECT_FALSE(ssdDrive->isWritable);

    const auto bareDrive = describe("sdg");
    ASSERT_TRUE(bareDrive);
    EXPECT_EQ(bareDrive->vendor, "SanDisk");
    EXPECT_EQ(bareDrive->model, "Cruzer Blade");
    EXPECT_EQ(bareDrive->serial, "1.26");
    // Comes from the type byte 0x0c in the first sector, as there is no udev entry to name a
    // table.
    EXPECT_EQ(bareDrive->partitionScheme, PartitionScheme::mbr);
    EXPECT_EQ(bareDrive->filesystem, Filesystem::fat32);
    EXPECT_EQ(bareDrive->mountURL, fs::path("/media/dj/SANDISK"));
    // Without udev there is no label, and the name of the mount folder must not be passed off as
    // one.
    EXPECT_EQ(bareDrive->volumeName, std::nullopt);
    // The speed "12" was readable, but rates below 480 have no value of their own and map to
    // unknown.
    EXPECT_EQ(bareDrive->usbLinkSpeed, USBLinkSpeed::unknown);

    EXPECT_EQ(describe("sdh")->partitionScheme, PartitionScheme::unknown)
        << "no table type and no readable node";
}

// Checks the pure mapping functions without a device tree, mainly at the borders between none,
// unknown and nullopt.
TEST(DriveEnumeratorRules, SchemesSpeedsKindsAndNames) {
    EXPECT_EQ(DriveEnumerator::parsePartitionScheme(sector0(0x0c)), PartitionScheme::mbr);
    // Type 0xee is the protective entry that a GPT disk keeps in its first sector, so it has to
    // win over reading the sector as a plain MBR.
    EXPECT_EQ(DriveEnumerator::parsePartitionScheme(sector0(0xee)), PartitionScheme::gpt);
    // A valid signature with an empty first entry is not enough to count as a table.
    EXPECT_EQ(DriveEnumerator::parsePartitionScheme(sector0(0)), PartitionScheme::none);
    auto swapped = sector0(0x0c);
    std::swap(swapped[510], swapped[511]);
    EXPECT_EQ(DriveEnumerator::parsePartitionScheme(swapped), PartitionScheme::none);
    const auto full = sector0(0x0c);
    // One byte short of a sector: nothing can be concluded, so the answer is unknown and not none.
    EXPECT_EQ(DriveEnumerator::parsePartitionScheme(std::span(full).first(511)), PartitionScheme::unknown);

    EXPECT_EQ(DriveEnumerator::partitionSchemeFromTableType("dos"), PartitionScheme::mbr);
    EXPECT_EQ(DriveEnumerator::partitionSchemeFromTableType("mac"), PartitionScheme::apm);
    // Matching is case-sensitive. An unrecognised or absent type gives nullopt, which leaves the
    // caller free to try another source.
    EXPECT_EQ(DriveEnumerator::partitionSchemeFromTableType("DOS"), std::nullopt);
    EXPECT_EQ(DriveEnumerator::partitionSchemeFromTableType(std::nullopt), std::nullopt);

    // The texts are megabits per second, as sysfs writes them in a USB device's speed attribute.
    const std::pair<std::optional<std::string>, USBLinkSpeed> speeds[] = {
        {"1.5", USBLinkSpeed::unknown},       {"12", USBLinkSpeed::unknown},
        {"480", USBLinkSpeed::usb2},          {"5000", USBLinkSpeed::usb3},
        {"10000", USBLinkSpeed::usb3_10},     {"20000", USBLinkSpeed::usb3_20},
        {std::nullopt, USBLinkSpeed::unknown}};
    for (const auto& [text, speed] : speeds)
        EXPECT_EQ(DriveEnumerator::mapUSBSpeed(text), speed) << text.value_or("none");

    EXPECT_EQ(DriveEnumerator::filesystemFromKind("vfat"), Filesystem::fat32);
    EXPECT_EQ(DriveEnumerator::filesystemFromKind("hfsplus"), Filesystem::hfsPlus);
    EXPECT_EQ(DriveEnumerator::filesystemFromKind("ntfs3"), Filesystem::ntfs);
    EXPECT_EQ(DriveEnumerator::filesystemFromKind("ext4"), Filesystem::unknown);
    // An empty kind means that no filesystem was reported, which is distinct from one that was
    // reported but is not supported, such as ext4 above.
    EXPECT_EQ(DriveEnumerator::filesystemFromKind(""), std::nullopt);

    EXPECT_EQ(DriveRules::wholeDiskName("sdb1"), "sdb");
    EXPECT_EQ(DriveRules::wholeDiskName("sdaa12"), "sdaa");
    // Trailing digits are stripped from sd names alone; this name comes back unchanged.
    EXPECT_EQ(DriveRules::wholeDiskName("mmcblk0p1"), "mmcblk0p1");
    for (const char* name : {"sdb", "sdaa"})
        EXPECT_TRUE(DriveRules::isWholeDiskName(name)) << name;
    for (const char* name :
         {"sd", "sdb1", "sdB", "loop0", "dm-0", "md127", "zram0", "nvme0n1", "mmcblk0", "sr0"})
        EXPECT_FALSE(DriveRules::isWholeDiskName(name)) << name;
}

// Sector 0 as the real partitioning tool writes it.
TEST_F(DriveEnumeratorTest, SectorZeroOfRealImages) {
    if (VelmoraTest::runCommand("command -v sfdisk") != 0)
        GTEST_SKIP() << "sfdisk (package fdisk) is not installed";
    const std::pair<const char*, PartitionScheme> cases[] = {
        {"label: dos\nstart=2048, type=c\n", PartitionScheme::mbr},
        {"label: gpt\nstart=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n", PartitionScheme::gpt},
        {nullptr, PartitionScheme::none}};
    int minor = 16;
    for (const auto& [script, expected] : cases) {
        // The path is reused, so the old image is removed first. Otherwise the table written in
        // one round would still be there for the blank case.
        const fs::path image = dir.path() / "disk.img";
        fs::remove(image);
        std::ofstream(image).close();
        // 8 MiB without writing any data. The partitions start at sector 2048, which is 1 MiB in,
        // so they fit.
        fs::resize_file(image, 8 << 20);
        if (script) {
            ASSERT_EQ(VelmoraTest::runCommand("printf '" + std::string(script) + "' | sfdisk --no-reread " +
                                              VelmoraTest::shellQuote(image.string())),
                      0);
        }
        // The letter follows from the minor: 16 gives sdb, 32 gives sdc and 48 gives sdd. Each
        // case thus adds a new disk to the same tree.
        FakeDisk d = fat32Stick("sd" + std::string(1, static_cast<char>('b' + (minor - 16) / 16)), minor);
        minor += 16;
        // Without this property the scheme has to be worked out from the bytes of the image.
        d.udev.erase("ID_PART_TABLE_TYPE");
        d.deviceStart = KestruneSupport::readFile(image);
        tree.addDisk(d);
        const auto drive = describe(d.name);
        ASSERT_TRUE(drive);
        EXPECT_EQ(drive->partitionScheme, expected) << (script ? script : "blank");
    }
}

TEST_F(DriveEnumeratorTest, FollowsAddChangeMountUnmountAndRemove) {
    tree.addDisk(fat32Stick("sdb", 16));
    // Shares the fixture's layer, so events posted on that layer reach this enumerator.
    DriveEnumerator enumerator(layer);
    enumerator.start();
    std::vector<USBDrive> drives;
    // No event has been posted yet: sdb must be found by the scan that starting performs.
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 1; }, &drives));
    EXPECT_EQ(drives[0], expectedFat32Stick());

    // Plugging in: the disk, then its partition; sdaa sorts before sdb.
    tree.addDisk(fat32Stick("sdaa", 160));
    layer->postDeviceEvent({DeviceEvent::Action::add, "sdaa"});
    layer->postDeviceEvent({DeviceEvent::Action::add, "sdaa1"});
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 2; }, &drives));
    EXPECT_EQ(ids(drives), (std::vector<std::string>{"sdaa", "sdb"}));

    // A relabel reported on the partition replaces the record in place.
    tree.setProperty("sdb1", "ID_FS_LABEL_ENC", "NEW");
    // Only ID_FS_LABEL_ENC was changed and ID_FS_LABEL still holds the old text, so the new name
    // shows that the encoded label takes precedence.
    layer->postDeviceEvent({DeviceEvent::Action::change, "sdb1"});
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 2 && d[1].volumeName == "NEW"; }, &drives));
    EXPECT_EQ(ids(drives), (std::vector<std::string>{"sdaa", "sdb"}));

    // Mount: mount point and free space appear. Unmount: both go, the drive stays.
    const fs::path mountPoint = dir.path() / "NEW";
    fs::create_directories(mountPoint);
    tree.mount("sdb1", mountPoint, "vfat");
    // A mount is announced apart from device events and names no device, so the enumerator has to
    // find out by itself which drive it concerns.
    layer->postMountChange();
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 2 && d[1].mountURL; }, &drives));
    EXPECT_EQ(drives[1].mountURL, mountPoint);
    EXPECT_TRUE(drives[1].freeCapacityBytes);
    tree.unmount("sdb1");
    layer->postMountChange();
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 2 && !d[1].mountURL; }, &drives));
    EXPECT_FALSE(drives[1].freeCapacityBytes);
    EXPECT_EQ(drives[1].volumeName, "NEW");

    // A card reader: listed while it holds a card, dropped when the card is pulled.
    FakeDisk reader = fat32Stick("sdc", 32);
    reader.sectors = 0;
    tree.addDisk(reader);
    // There is nothing to wait for after this event, as an empty reader leaves the list alone.
    // Should it be handled only after the size is set below, the list still ends at three drives.
    layer->postDeviceEvent({DeviceEvent::Action::add, "sdc"});
    tree.setSize("sdc", 1'000'000);
    layer->postDeviceEvent({DeviceEvent::Action::change, "sdc"});
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 3; }, &drives));
    tree.setSize("sdc", 0);
    layer->postDeviceEvent({DeviceEvent::Action::change, "sdc"});
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 2; }, &drives));

    // Unplugging: the partition's removal changes nothing, the disk's removes the drive.
    layer->postDeviceEvent({DeviceEvent::Action::remove, "sdaa1"});
    // Taken out of the tree before its event is posted, as with a real unplugging, so the removal
    // must work from the name alone.
    tree.removeDisk("sdaa");
    layer->postDeviceEvent({DeviceEvent::Action::remove, "sdaa"});
    ASSERT_TRUE(waitFor(
        enumerator, [](const auto& d) { return d.size() == 1; }, &drives));
    EXPECT_EQ(ids(drives), (std::vector<std::string>{"sdb"}));

    // Stopped: later events no longer reach the list; a restart picks up what changed.
    enumerator.stop();
    tree.removeDisk("sdb");
    layer->postDeviceEvent({DeviceEvent::Action::remove, "sdb"});
    // The stopped enumerator keeps its last list, so sdb is still in it although the disk has
    // gone.
    EXPECT_EQ(enumerator.drives().size(), 1u);
    enumerator.start();
    ASSERT_TRUE(waitFor(enumerator, [](const auto& d) { return d.empty(); }));
}

// The running system's layer over a real loop device: it is seen, and never listed.
TEST(UdevDeviceLayer, RealLoopDeviceIsNeverListed) {
    // Exits with an error when no loop device can be found, as is common in containers.
    if (VelmoraTest::runCommand("losetup -f") != 0)
        GTEST_SKIP() << "no free loop device (losetup -f failed)";
    VelmoraTest::TempDir dir;
    const fs::path image = dir / "loop.img";
    std::ofstream(image).close();
    fs::resize_file(image, 4 << 20);
    int status = 0;
    // Attaching usually needs root, so a failure skips the test. On success the command prints the
    // path of the device it chose.
    std::string device =
        VelmoraTest::captureCommand("losetup -f --show " + VelmoraTest::shellQuote(image.string()), &status);
    if (status != 0)
        GTEST_SKIP() << "cannot attach a loop device";
    // Reduces the printed path to the kernel name, for example "/dev/loop7" and a newline to
    // "loop7".
    device = fs::path(device.substr(0, device.find('\n'))).filename().string();
    UdevDeviceLayer layer;
    const auto names = layer.blockDeviceNames();
    const bool seen = std::find(names.begin(), names.end(), device) != names.end();
    const auto viaUdev = layer.device(device);
    // Rooted at "/", the file-based layer reads the running system, which makes its answer
    // comparable with that of the udev layer.
    SysfsTreeDeviceLayer viaTree("/");
    const auto viaFiles = viaTree.device(device);
    const auto described = DriveEnumerator::usbDrive(layer, device, layer.mountTable());
    DriveEnumerator enumerator(std::make_shared<UdevDeviceLayer>());
    enumerator.start();
    ASSERT_TRUE(waitFor(enumerator, [](const auto&) { return true; }));
    const auto listed = enumerator.takeDrives();
    enumerator.stop();
    // Everything needed has been read by now. Detaching ahead of the expectations below means that
    // a failing ASSERT among them cannot leave the device attached.
    VelmoraTest::runCommand("losetup -d /dev/" + device);

    EXPECT_TRUE(seen) << device;
    ASSERT_TRUE(viaUdev);
    ASSERT_TRUE(viaFiles);
    // The two layers read the same sysfs folder the same way.
    EXPECT_EQ(viaUdev->attributes, viaFiles->attributes);
    EXPECT_EQ(viaUdev->devNumber, viaFiles->devNumber);
    EXPECT_EQ(viaUdev->partitions, viaFiles->partitions);
    // The 4 MiB image is 8,192 sectors of 512 bytes, so the size must come back as 4,194,304.
    EXPECT_EQ(DriveRules::mediumBytes(*viaUdev), 4 << 20);
    EXPECT_FALSE(described);
    for (const auto& d : listed)
        EXPECT_NE(d.id, device);
}
