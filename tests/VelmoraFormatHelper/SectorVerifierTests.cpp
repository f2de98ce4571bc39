/*
 * Checks how SectorVerifier::verify judges a master boot record and a partition's first sector
 * against the filesystem, cluster size and label that were asked for. The builders below make
 * 512-byte sectors that are valid by themselves, and the tests then damage chosen bytes or pair
 * sectors that do not belong together. Expected failures are compared as whole ordered lists, so
 * the wording and order of the messages are part of what is held fixed. The last test takes its
 * sectors from an image written by sfdisk and the mkfs tools, which shows that the hand-made
 * layouts agree with real ones.
 */
#include "VelmoraFormatHelper/SectorVerifier.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using namespace KestruneCore;
using VelmoraFormatHelper::SectorVerifier;

namespace {

using Block = std::vector<std::uint8_t>;

// The partition table starts at byte 446 with 16 bytes per entry. Entry 0 has its type at 446 + 4
// = 450 and its start sector at 446 + 8 = 454. Entries 1 to 3 stay zero.
Block mbrWithType(std::uint8_t type, std::uint32_t start = 2048) {
    Block b(512, 0);
    b[450] = type;
    // The start is stored lowest byte first: 2048 is 0x800, so bytes 454 to 457 become 00 08 00
    // 00.
    for (int i = 0; i < 4; ++i)
        b[454 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// A boot sector with a jump instruction (EB xx 90) and the boot signature.
Block bootWithJump(std::uint8_t jump) {
    Block b(512, 0);
    b[0] = 0xEB;
    b[1] = jump;
    b[2] = 0x90;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

Block fat32Boot(const std::string& label, std::uint8_t sectorsPerCluster = 8) {
    Block b = bootWithJump(0x58);
    // The size is a little-endian pair at bytes 11 and 12. Byte 11 stays 0, so 0x02 here reads as
    // 0x0200.
    b[12] = 0x02; // 512 bytes per sector
    b[13] = sectorsPerCluster;
    std::string padded = label;
    // Pads a short label with spaces and cuts a long one, so it fills exactly bytes 71 to 81 and
    // ends where the marker begins at 82.
    padded.resize(11, ' ');
    std::copy(padded.begin(), padded.end(), b.begin() + 71);
    const std::string marker = "FAT32   ";
    std::copy(marker.begin(), marker.end(), b.begin() + 82);
    return b;
}

Block exfatBoot() {
    return bootWithJump(0x76);
}

// The block starts out zeroed, so whatever a short or failed read does not deliver stays zero and
// shows up as a failed check in the verifier.
Block readBlockAt(const std::filesystem::path& file, std::uint64_t offset, std::size_t size) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Block b(size);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
    return b;
}

} // namespace

TEST(SectorVerifier, WellFormedSectorsPass) {
    auto fat =
        SectorVerifier::verify(mbrWithType(0x0C), fat32Boot("DJSET1"), FilesystemArg::fat32, 8, "DJSET1");
    EXPECT_TRUE(fat.passed) << ::testing::PrintToString(fat.failures);
    EXPECT_EQ(fat.bpbBytesPerSector, 512);
    EXPECT_EQ(fat.bpbSectorsPerCluster, 8);
    EXPECT_EQ(fat.bpbFilesystemMarker, "FAT32   ");
    // The label is reported with its padding: six letters and five spaces make the 11 bytes of the
    // field.
    EXPECT_EQ(fat.observedVolumeLabel, "DJSET1     ");
    EXPECT_EQ(fat.partition1StartLBA, 2048u);
    // 0x0B is as good as 0x0C for FAT32.
    EXPECT_TRUE(
        SectorVerifier::verify(mbrWithType(0x0B), fat32Boot("DJSET1"), FilesystemArg::fat32, {}, "DJSET1")
            .passed);

    // The boot sector holds neither 64 sectors per cluster nor this label, yet it must pass: both
    // expectations count for FAT32 only.
    auto ex = SectorVerifier::verify(mbrWithType(0x07), exfatBoot(), FilesystemArg::exfat, 64,
                                     "whatever the label");
    EXPECT_TRUE(ex.passed);
    EXPECT_EQ(ex.bpbBytesPerSector, 0);
    EXPECT_EQ(ex.bpbSectorsPerCluster, 0);
    // The bytes at 82 are zero here and would read as eight NUL characters, as in the FAT32 case
    // further down. Empty text shows that the field is not read for exFAT.
    EXPECT_EQ(ex.bpbFilesystemMarker, "");
    EXPECT_EQ(ex.observedVolumeLabel, "");
}

TEST(SectorVerifier, FailuresInCheckOrder) {
    // One call of verify and the exact list of failures it must give. An empty list means that the
    // sectors must pass, and an empty `spc` means that no cluster size is demanded.
    struct Case {
        std::string what;
        Block mbr;
        Block boot;
        FilesystemArg fs;
        std::optional<std::uint8_t> spc;
        std::string label;
        std::vector<std::string> failures;
    };
    Block hybrid = mbrWithType(0x0C);
    // The type byte of entry 2: 446 + 2 * 16 + 4 = 482. Entry 0 stays valid, so only the check of
    // the other entries fails.
    hybrid[482] = 0xEE;
    Block badMarker = fat32Boot("DJSET1");
    badMarker[82] = 0xC3; // not ASCII: the whole marker reads as empty
    Block everythingWrong(512, 0);
    // The type byte of entry 1: 446 + 16 + 4 = 466. It is the one byte set, so the signature and
    // the type of entry 0 are missing as well.
    everythingWrong[466] = 0x83;
    Block shortBoot = fat32Boot("DJSET1");
    // Drops only byte 511, the second half of the signature. The FAT32 fields lie far below it and
    // still pass.
    shortBoot.resize(511);
    const std::vector<Case> cases = {
        {"empty MBR",
         {},
         exfatBoot(),
         FilesystemArg::exfat,
         {},
         "",
         {"MBR signature missing at offset 510", "Partition entry 0 type byte 0x0 not valid for exfat"}},
        {"exFAT type for FAT32",
         mbrWithType(0x07),
         fat32Boot("DJSET1"),
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {"Partition entry 0 type byte 0x7 not valid for fat32"}},
        {"type byte 0x0b for exFAT",
         mbrWithType(0x0B),
         exfatBoot(),
         FilesystemArg::exfat,
         {},
         "",
         {"Partition entry 0 type byte 0xb not valid for exfat"}},
        {"hybrid MBR",
         hybrid,
         fat32Boot("DJSET1"),
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {"MBR entries 1-3 not zeroed (possible hybrid MBR or leftover partitions)"}},
        {"FAT32 boot sector for exFAT",
         mbrWithType(0x07),
         fat32Boot("DJSET1"),
         FilesystemArg::exfat,
         {},
         "",
         {"Boot-sector jump instruction mismatch"}},
        {"lower-case label",
         mbrWithType(0x0C),
         fat32Boot("djset1"),
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {"Volume label 'djset1     ' != expected 'DJSET1     '"}},
        {"label cut to 11",
         mbrWithType(0x0C),
         fat32Boot("ABCDEFGHIJK"),
         FilesystemArg::fat32,
         {},
         "ABCDEFGHIJKLMN",
         {}},
        {"cluster size",
         mbrWithType(0x0C),
         fat32Boot("DJSET1", 8),
         FilesystemArg::fat32,
         64,
         "DJSET1",
         {"Sectors-per-cluster 8 != requested 64"}},
        {"no expected cluster size",
         mbrWithType(0x0C),
         fat32Boot("DJSET1", 128),
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {}},
        {"non-ASCII marker",
         mbrWithType(0x0C),
         badMarker,
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {"BPB filesystem marker '' is not 'FAT32   '"}},
        {"511-byte boot sector",
         mbrWithType(0x0C),
         shortBoot,
         FilesystemArg::fat32,
         {},
         "DJSET1",
         {"Boot sector signature missing at offset 510"}},
    };
    for (const auto& c : cases) {
        const auto r = SectorVerifier::verify(c.mbr, c.boot, c.fs, c.spc, c.label);
        EXPECT_EQ(r.failures, c.failures) << c.what;
        EXPECT_EQ(r.passed, c.failures.empty()) << c.what;
    }
    // Every check failing at once keeps the order of the checks; zero bytes stay in the texts.
    const auto r = SectorVerifier::verify(everythingWrong, Block(100, 0), FilesystemArg::fat32, 8, "DJSET1");
    // The 100-byte boot sector covers the label and the marker, which ends at byte 89, so both
    // read as NUL characters, while the signature at 510 lies outside. The NULs are built with
    // std::string(count, '\0') because a plain literal would end at the first one.
    const std::vector<std::string> all = {
        "MBR signature missing at offset 510",
        "Partition entry 0 type byte 0x0 not valid for fat32",
        "MBR entries 1-3 not zeroed (possible hybrid MBR or leftover partitions)",
        "Boot-sector jump instruction mismatch",
        "BPB filesystem marker '" + std::string(8, '\0') + "' is not 'FAT32   '",
        "Sectors-per-cluster 0 != requested 8",
        "Volume label '" + std::string(11, '\0') + "' != expected 'DJSET1     '",
        "Boot sector signature missing at offset 510",
    };
    EXPECT_EQ(r.failures, all);
    EXPECT_FALSE(r.passed);
    const auto empty = SectorVerifier::verify({}, {}, FilesystemArg::exfat, {}, "");
    EXPECT_FALSE(empty.mbrSignatureOK);
    EXPECT_EQ(empty.partitionTypeByte, 0);
    EXPECT_EQ(empty.partition1StartLBA, 0u);
    // Bytes that are not there count as zero, so an empty block passes this check although its
    // signature fails.
    EXPECT_TRUE(empty.entries123AreZeroed);
}

// The sectors that sfdisk and mkfs really write, read from an image as the helper reads a disk.
TEST(SectorVerifier, RealToolSectors) {
    if (VelmoraTest::runCommand(
            "{ command -v sfdisk && command -v mkfs.vfat && command -v mkfs.exfat; } >/dev/null") != 0)
        GTEST_SKIP() << "sfdisk, mkfs.vfat or mkfs.exfat is missing (packages fdisk, dosfstools, exfatprogs)";
    VelmoraTest::TempDir dir;
    using VelmoraTest::shellQuote;
    const auto image = dir / "stick.img";
    const auto part = dir / "part.img";
    // Starts from a new sparse image of 256 MiB each time, so nothing of an earlier filesystem is
    // left. The stream creates the file first because resize_file needs an existing one.
    auto partition = [&](const char* type) {
        std::filesystem::remove(image);
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 256ull << 20);
        return VelmoraTest::runCommand("printf 'label: dos\\nstart=2048, type=" + std::string(type) +
                                       "\\n' | sfdisk -q " + shellQuote(image.string()) + " >/dev/null 2>&1");
    };

    ASSERT_EQ(partition("c"), 0);
    // The offset counts 512-byte sectors and matches the start given to sfdisk. One sector per
    // cluster keeps this small volume a true FAT32: its 522240 sectors give as many clusters at
    // most, while 8 per cluster would give 65280, below the 65525 that FAT32 needs.
    ASSERT_EQ(VelmoraTest::runCommand("mkfs.vfat -F 32 -s 1 -n DJSET1 --offset=2048 " +
                                      shellQuote(image.string()) + " >/dev/null 2>&1"),
              0);
    // 2048 * 512 = 1048576, the byte where the partition starts.
    auto fat = SectorVerifier::verify(readBlockAt(image, 0, 512), readBlockAt(image, 2048 * 512, 512),
                                      FilesystemArg::fat32, 1, "DJSET1");
    EXPECT_TRUE(fat.passed) << ::testing::PrintToString(fat.failures);
    EXPECT_EQ(fat.partitionTypeByte, 0x0C);
    EXPECT_EQ(fat.observedVolumeLabel, "DJSET1     ");
    // The same good sectors must fail when exFAT was asked for.
    EXPECT_FALSE(SectorVerifier::verify(readBlockAt(image, 0, 512), readBlockAt(image, 2048 * 512, 512),
                                        FilesystemArg::exfat, {}, "DJSET1")
                     .passed);

    ASSERT_EQ(partition("7"), 0);
    std::ofstream(part).close();
    // 255 MiB, the room left after the first MiB, so the filesystem fits the partition it is
    // copied into.
    std::filesystem::resize_file(part, (256ull << 20) - (1ull << 20));
    ASSERT_EQ(
        VelmoraTest::runCommand("mkfs.exfat -L Velmora " + shellQuote(part.string()) + " >/dev/null 2>&1"),
        0);
    // With 1 MiB blocks, seek=1 lands on sector 2048 and leaves the partition table alone.
    // `sparse` skips blocks of zeros, which is right only because the fresh image already reads as
    // zero there.
    ASSERT_EQ(VelmoraTest::runCommand("dd if=" + shellQuote(part.string()) +
                                      " of=" + shellQuote(image.string()) +
                                      " bs=1M seek=1 conv=notrunc,sparse status=none"),
              0);
    auto ex = SectorVerifier::verify(readBlockAt(image, 0, 512), readBlockAt(image, 2048 * 512, 512),
                                     FilesystemArg::exfat, {}, "Velmora");
    EXPECT_TRUE(ex.passed) << ::testing::PrintToString(ex.failures);
    EXPECT_EQ(ex.partitionTypeByte, 0x07);
}
