/*
 * Checks reading, copying and hashing of parts of files through open descriptors. Each test builds
 * its source bytes in memory, writes them to a temporary file and compares the results with the
 * same span of the in-memory bytes. The copy functions take an explicit source offset and append
 * at the output's current position, which is why the outputs start with a few bytes of their own.
 * Ranges reaching past the end of the source must throw.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

namespace {

TEST(ReadOnlyFile, RefusesWhatIsNotARegularFile) {
    VelmoraTest::TempDir dir;
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(KestruneSupport::ReadOnlyFile(dir / "fifo"),
                 KestruneSupport::FileOpError); // and does not block on it
    EXPECT_THROW(KestruneSupport::ReadOnlyFile(dir.path()), KestruneSupport::FileOpError);
    EXPECT_THROW(KestruneSupport::ReadOnlyFile(dir / "missing"), KestruneSupport::FileOpError);
    VelmoraTest::writeBytes(dir / "a", {1, 2, 3});
    std::filesystem::create_symlink(dir / "a", dir / "link");
    EXPECT_EQ(KestruneSupport::ReadOnlyFile(dir / "link").size(), 3u);
    // The second argument set to false refuses a symlink as the last component; by default the
    // link is followed to its three-byte file.
    EXPECT_THROW(KestruneSupport::ReadOnlyFile(dir / "link", false), KestruneSupport::FileOpError);
    const KestruneSupport::ReadOnlyFile f(dir / "a");
    std::uint8_t two[2] = {};
    EXPECT_TRUE(f.readAt(1, two, 2));
    EXPECT_EQ(two[1], 3);
    // The file has three bytes, so offset 2 leaves one where two are asked for, and a partial read
    // counts as failure.
    EXPECT_FALSE(f.readAt(2, two, 2));
}

TEST(CopyFileRange, CopiesExactlyTheRangeAndRefusesAShortSource) {
    VelmoraTest::TempDir dir;
    std::vector<std::uint8_t> bytes(3 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    VelmoraTest::writeBytes(dir / "src", bytes);
    const KestruneSupport::ReadOnlyFile src(dir / "src");
    const int out = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(out, 0);
    KestruneSupport::writeAll(out, "head", 4);
    KestruneSupport::copyFileRange(src.fd(), 100, bytes.size() - 100, out);
    // Ten bytes remain at this offset and eleven are asked for.
    EXPECT_THROW(KestruneSupport::copyFileRange(src.fd(), bytes.size() - 10, 11, out),
                 KestruneSupport::FileOpError);
    ::close(out);
    const auto copied = VelmoraTest::readBytes(dir / "dst");
    // At least, not exactly: the refused copy may have appended some bytes before it ran out of
    // source.
    ASSERT_GE(copied.size(), bytes.size() - 100 + 4);
    EXPECT_TRUE(std::equal(bytes.begin() + 100, bytes.end(), copied.begin() + 4));
    // Without a length the hash runs from the offset to the end of the file.
    EXPECT_EQ(KestruneSupport::sha256HexOfDescriptor(src.fd(), 100),
              KestruneSupport::sha256Hex(std::span(bytes).subspan(100)));
    EXPECT_EQ(KestruneSupport::sha256HexOfDescriptor(src.fd(), 5, 10),
              KestruneSupport::sha256Hex(std::span(bytes).subspan(5, 10)));
}

// The hashed copy hashes on another thread while it copies on, a few pieces in flight: whatever
// the range's length against its pieces (none, part of one, exactly some, some and a part), the
// copy holds the range and its hash is that of the range, after bytes already in the new file.
TEST(CopyFileRangeHashed, CopiesAndHashesTheRangeOverPiecesInFlight) {
    VelmoraTest::TempDir dir;
    std::vector<std::uint8_t> bytes((9 << 20) + 4321);
    // A fixed seed gives the same bytes on each run. The arithmetic wraps at 32 bits, and the top
    // byte is used because the low bits of such a generator repeat quickly.
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    VelmoraTest::writeBytes(dir / "src", bytes);
    const KestruneSupport::ReadOnlyFile src(dir / "src");
    const std::size_t piece = 256 << 10;
    // The last range is 9441405 bytes: 36 whole pieces and 4221 bytes more. The one before it runs
    // a single byte past five pieces.
    const std::pair<std::size_t, std::size_t> ranges[] = {
        {0, 0}, {17, 1000}, {0, piece}, {3, 4 * piece}, {5, 5 * piece + 1}, {100, bytes.size() - 100}};
    for (const auto& [offset, length] : ranges) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset << ", length " << length);
        // O_EXCL refuses an existing file, so the previous round's copy has to go first; in the
        // first round there is nothing to remove.
        std::filesystem::remove(dir / "dst");
        const int out = ::open((dir / "dst").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(out, 0);
        const std::uint8_t head[] = {'h', 'e', 'a', 'd'};
        KestruneSupport::writeAll(out, head, sizeof head);
        const auto range = std::span(bytes).subspan(offset, length);
        EXPECT_EQ(KestruneSupport::copyFileRangeHashed(src.fd(), offset, length, out),
                  KestruneSupport::sha256Hex(range));
        ::close(out);
        std::vector<std::uint8_t> expected(head, head + sizeof head);
        expected.insert(expected.end(), range.begin(), range.end());
        EXPECT_EQ(VelmoraTest::readBytes(dir / "dst"), expected);
    }
    const int out = ::open((dir / "short").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // One whole piece is left at this offset and two are asked for, so the source ends exactly on
    // a piece boundary. The call must throw rather than return the hash of a shorter range.
    EXPECT_THROW(KestruneSupport::copyFileRangeHashed(src.fd(), bytes.size() - piece, 2 * piece, out),
                 KestruneSupport::FileOpError);
    ::close(out);
}

} // namespace
