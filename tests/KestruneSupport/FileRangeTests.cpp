#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

TEST(ReadOnlyFile, RefusesWhatIsNotARegularFile) {
    VelmoraTest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(ReadOnlyFile(dir / "fifo"), FileOpError); // and does not block on it
    EXPECT_THROW(ReadOnlyFile(dir.path()), FileOpError);
    EXPECT_THROW(ReadOnlyFile(dir / "missing"), FileOpError);
    VelmoraTest::writeBytes(dir / "a", {1, 2, 3});
    std::filesystem::create_symlink(dir / "a", dir / "link");
    EXPECT_EQ(ReadOnlyFile(dir / "link").size(), 3u);
    EXPECT_THROW(ReadOnlyFile(dir / "link", false), FileOpError);
    const ReadOnlyFile f(dir / "a");
    std::uint8_t two[2] = {};
    EXPECT_TRUE(f.readAt(1, two, 2));
    EXPECT_EQ(two[1], 3);
    EXPECT_FALSE(f.readAt(2, two, 2));
}

TEST(CopyFileRange, CopiesExactlyTheRangeAndRefusesAShortSource) {
    VelmoraTest::TempDir dir;
    std::vector<std::uint8_t> bytes(3 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    VelmoraTest::writeBytes(dir / "src", bytes);
    const ReadOnlyFile src(dir / "src");
    const int out = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    writeAll(out, "head", 4);
    copyFileRange(src.fd(), 100, bytes.size() - 100, out);
    EXPECT_THROW(copyFileRange(src.fd(), bytes.size() - 10, 11, out), FileOpError);
    ::close(out);
    const auto copied = VelmoraTest::readBytes(dir / "dst");
    ASSERT_GE(copied.size(), bytes.size() - 100 + 4);
    EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), copied.begin() + 4));
    EXPECT_EQ(sha256HexOfDescriptor(src.fd(), 100), sha256Hex(std::span(bytes).subspan(100)));
    EXPECT_EQ(sha256HexOfDescriptor(src.fd(), 5, 10), sha256Hex(std::span(bytes).subspan(5, 10)));
}

} // namespace
