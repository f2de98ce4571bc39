#include "VelmoraFormatHelper/FormatHelperService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/HelperHarness.h"
#include "tests/support/LoopDevice.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using VelmoraTest::HelperHarness;
using VelmoraTest::LoopDevice;
using VelmoraTest::shellQuote;

namespace {

constexpr std::uint64_t kStickBytes = 2ull << 30;

std::string toolsMissing() {
    if (VelmoraTest::runCommand(
            "{ command -v sfdisk && command -v mkfs.vfat && command -v mkfs.exfat && "
            "command -v fsck.vfat && command -v fsck.exfat && command -v blkid; } >/dev/null") != 0)
        return "sfdisk, mkfs, fsck or blkid is missing (packages fdisk, dosfstools, exfatprogs, util-linux)";
    return VelmoraTest::testProgramUnusable();
}

std::vector<std::uint8_t> readAt(const fs::path& file, std::uint64_t offset, std::size_t size) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> b(size);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
    return b;
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// A 2 GiB sparse image on a loop device, posing in the fake tree as the USB stick "sdx".
struct Stick {
    HelperHarness& h;
    fs::path image;
    std::unique_ptr<LoopDevice> disk;
    std::uint32_t sectorSize;

    Stick(HelperHarness& harness, std::uint32_t sectors)
        : h(harness), image(harness.dir / "stick.img"), sectorSize(sectors) {
        VelmoraTest::makeSparseImage(image, kStickBytes);
        disk = std::make_unique<LoopDevice>(image, LoopDevice::Options{0, 0, sectorSize});
        if (!disk->ok())
            return;
        VelmoraTest::FakeDisk fake =
            HelperHarness::usbStick("sdx", 240, static_cast<std::int64_t>(kStickBytes / 512));
        fake.logicalBlockSize = std::to_string(sectorSize);
        fake.partitions.clear();
        h.tree.addDisk(fake);
        h.nodes.add("sdx", disk->node(), image, sectorSize);
    }
    fs::path partition() const { return h.nodes.partitionNodes().back(); }
    // What other tools see on the stick: fsck finds nothing to repair, blkid names the
    // filesystem and label, and the MBR holds one partition of `typeByte` at 2048 (in the stick's
    // own sectors) with three empty entries after it.
    void expectReadable(const std::string& fsck, const std::string& type, const std::string& label,
                        std::uint8_t typeByte) const {
        EXPECT_EQ(
            VelmoraTest::runCommand(fsck + " -n " + shellQuote(partition().string()) + " >/dev/null 2>&1"), 0)
            << fsck;
        const std::string id =
            VelmoraTest::captureCommand("blkid -p -o export " + shellQuote(partition().string()));
        EXPECT_NE(id.find("TYPE=" + type + "\n"), std::string::npos) << id;
        EXPECT_NE(id.find("LABEL=" + label + "\n"), std::string::npos) << id;
        const auto mbr = readAt(image, 0, 512);
        EXPECT_EQ(mbr[510], 0x55);
        EXPECT_EQ(mbr[511], 0xAA);
        EXPECT_EQ(mbr[450], typeByte);
        EXPECT_EQ(le32(mbr, 454), 2048u);
        EXPECT_EQ(le32(mbr, 458), kStickBytes / sectorSize - 2048);
        EXPECT_EQ(mbr[466] | mbr[482] | mbr[498], 0);
    }
};

#define REQUIRE_STICK(stick)                                                                                 \
    if (!(stick).disk->ok())                                                                                 \
    GTEST_SKIP() << (stick).disk->whyNot()

} // namespace

// The whole road on a real block device: FAT32 "DJSET1" that fsck accepts, blkid names, and
// whose MBR holds one type-0x0c partition at 2048 and three empty entries.
TEST(FormatRoad, FAT32OnALoopDevice) {
    if (auto why = toolsMissing(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness h;
    Stick stick(h, 512);
    REQUIRE_STICK(stick);

    const auto reply = h.format({"sdx", FilesystemArg::fat32, "djset1", 4096});
    ASSERT_TRUE(reply.success) << reply.error.value_or("") << "\n" << reply.stderrText;
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_FALSE(reply.error);
    ASSERT_TRUE(reply.verification);
    EXPECT_TRUE(reply.verification->passed);
    EXPECT_EQ(reply.verification->observedVolumeLabel, "DJSET1     ");
    EXPECT_EQ(reply.verification->bpbSectorsPerCluster, 8);
    EXPECT_EQ(reply.verification->bpbBytesPerSector, 512);
    EXPECT_TRUE(
        h.log.has("runProcess: /usr/sbin/mkfs.vfat -F 32 -n DJSET1 -s 8 " + stick.partition().string()));

    stick.expectReadable("fsck.vfat", "vfat", "DJSET1", 0x0C);

    const auto verified = h.verify({"sdx", FilesystemArg::fat32, "DJSET1"});
    EXPECT_TRUE(verified.passed) << ::testing::PrintToString(verified.failures);
    EXPECT_FALSE(h.verify({"sdx", FilesystemArg::exfat, "DJSET1"}).passed);
}

TEST(FormatRoad, ExFATOnALoopDevice) {
    if (auto why = toolsMissing(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness h;
    Stick stick(h, 512);
    REQUIRE_STICK(stick);
    // An old FAT32 volume first: the exFAT format must replace its table and its signature.
    ASSERT_TRUE(h.format({"sdx", FilesystemArg::fat32, "OLD", 0}).success);

    const auto reply = h.format({"sdx", FilesystemArg::exfat, "Velmora", 0});
    ASSERT_TRUE(reply.success) << reply.error.value_or("") << "\n" << reply.stderrText;
    ASSERT_TRUE(reply.verification);
    EXPECT_TRUE(reply.verification->passed);
    EXPECT_EQ(reply.verification->partitionTypeByte, 0x07);
    stick.expectReadable("fsck.exfat", "exfat", "Velmora", 0x07);
    EXPECT_TRUE(h.verify({"sdx", FilesystemArg::exfat, "Velmora"}).passed);
}

// A 4Kn stick: FAT32 is refused before anything is written; exFAT is written and read back in
// 4096-byte sectors, its partition starting at sector 2048 of that size.
TEST(FormatRoad, FourKnStick) {
    if (auto why = toolsMissing(); !why.empty())
        GTEST_SKIP() << why;
    HelperHarness h;
    Stick stick(h, 4096);
    REQUIRE_STICK(stick);
    // Nothing was written anywhere: a sparse image that got no block of its own.
    auto allocated = [&] {
        struct stat st {};
        ::stat(stick.image.c_str(), &st);
        return st.st_blocks;
    };
    ASSERT_EQ(allocated(), 0);

    const auto refused = h.format({"sdx", FilesystemArg::fat32, "DJSET1", 0});
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error,
              "Drive sdx reports 4096-byte logical sectors (4Kn). Pioneer firmware before CDJ-3000 "
              "doesn't support 4Kn. Refusing to format as FAT32.");
    EXPECT_EQ(allocated(), 0);

    const auto reply = h.format({"sdx", FilesystemArg::exfat, "Velmora", 0});
    ASSERT_TRUE(reply.success) << reply.error.value_or("") << "\n" << reply.stderrText;
    EXPECT_EQ(reply.verification->partition1StartLBA, 2048u);
    const auto boot = readAt(stick.image, 2048ull * 4096, 512);
    EXPECT_EQ(boot[0], 0xEB);
    EXPECT_EQ(boot[1], 0x76);
    EXPECT_EQ(boot[108], 12); // exFAT BytesPerSectorShift: 4096-byte sectors
    stick.expectReadable("fsck.exfat", "exfat", "Velmora", 0x07);
    EXPECT_TRUE(h.verify({"sdx", FilesystemArg::exfat, "Velmora"}).passed);
}

// What the reply says when a tool fails: the mkfs arguments (cluster size in sectors), its exit
// status, and an error text without a dangling colon when it printed only blanks.
TEST(FormatRoad, FailingFormatter) {
    if (auto why = toolsMissing(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::TempDir tools;
    const fs::path args = tools / "args";
    const fs::path mkfs = tools / "mkfs.vfat";
    std::ofstream(mkfs) << "#!/bin/sh\necho \"$@\" > " << shellQuote(args.string())
                        << "\nprintf ' \\n\\t' >&2\nexit 1\n";
    fs::permissions(mkfs, fs::perms(0755));
    HelperHarness::Options options;
    options.tools.mkfsVfat = mkfs.string();
    HelperHarness h(options);
    Stick stick(h, 512);
    REQUIRE_STICK(stick);

    const auto reply = h.format({"sdx", FilesystemArg::fat32, "DJSET1", 32768});
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.exitCode, 1);
    EXPECT_EQ(reply.error, "Format command failed (exit 1)");
    EXPECT_EQ(reply.stderrText, " \n\t");
    EXPECT_FALSE(reply.verification);
    std::ifstream in(args);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "-F 32 -n DJSET1 -s 64 " + stick.partition().string());

    // A disk that another program holds exclusively is refused before sfdisk runs.
    KestruneSupport::UniqueFd holder(::open(stick.disk->node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    ASSERT_TRUE(holder);
    const auto busy = h.format({"sdx", FilesystemArg::exfat, "Velmora", 0});
    EXPECT_EQ(busy.error, "Drive sdx is busy: a mounted volume or another program is using it.");
}

// A format whose sectors cannot be read back is not reported as a pass: the stick was written,
// but nothing proves it.
TEST(FormatRoad, UnreadableSectorsAreNoPass) {
    if (auto why = toolsMissing(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::TempDir tools;
    HelperHarness::Options options;
    options.tools.mkfsExfat = (tools / "mkfs.exfat").string();
    HelperHarness h(options);
    // The disk is the image file itself here, so a formatter that empties it leaves nothing to read.
    const fs::path image = h.dir / "stick.img";
    VelmoraTest::makeSparseImage(image, 64 << 20);
    std::ofstream(tools / "mkfs.exfat")
        << "#!/bin/sh\ntruncate -s 0 " << shellQuote(image.string()) << "\necho formatted\n";
    fs::permissions(tools / "mkfs.exfat", fs::perms(0755));
    VelmoraTest::FakeDisk fake = HelperHarness::usbStick("sdx", 240, (64 << 20) / 512);
    fake.partitions.clear();
    h.tree.addDisk(fake);
    h.nodes.add("sdx", image, image);

    const auto reply = h.format({"sdx", FilesystemArg::exfat, "Velmora", 0});
    if (reply.error && reply.error->find("no loop device") != std::string::npos)
        GTEST_SKIP() << *reply.error;
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.exitCode, 0);
    EXPECT_EQ(reply.stdoutText, "formatted\n");
    EXPECT_FALSE(reply.verification);
    EXPECT_EQ(reply.error,
              "Formatted, but the new sectors could not be read back for verification: sector 0 came "
              "back short (0 of 512 bytes)");
}
