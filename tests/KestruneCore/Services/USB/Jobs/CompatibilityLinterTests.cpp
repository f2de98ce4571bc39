/*
 * Runs the complete lint over generated folder trees and checks which files are counted and which
 * issues come back. The files hold at most a few header bytes, and larger sizes are reached by
 * extending them, so the 4 GiB cases need hardly any disk space. The big mixed tree is compared as
 * text made of issue kind and relative path, without regard to order, while the fan-out test does
 * fix the order. The remaining tests cover a missing folder, a folder without audio and a stop
 * request.
 */
#include "KestruneCore/Services/USB/Jobs/CompatibilityLinter.h"

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

using namespace std::string_literals;

namespace {

// Writes the content, then extends the file if size is larger. The added part reads as zeros, so a
// 10-byte tag header with size 20 gives a 20-byte file. A size below the content's length has no
// effect.
void touch(const fs::path& p, std::uintmax_t size = 0, const std::string& content = {}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    if (size > content.size())
        fs::resize_file(p, size);
}

std::multiset<std::string> summary(const CompatibilityReport& report, const fs::path& root) {
    // A multiset ignores the order of the issues but still shows one that was reported twice.
    std::multiset<std::string> out;
    for (const auto& i : report.issues)
        out.insert(caseName(i.kind) + " " + i.fileURL.lexically_relative(root).string());
    return out;
}

std::string wavHeader(std::uint32_t fmtSize) {
    // The s suffix keeps the embedded zero bytes, which a plain C string would end at. This part
    // is 16 bytes long.
    std::string h = "RIFF\0\0\0\0WAVEfmt "s;
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>(fmtSize >> (8 * i));
    h += std::string(fmtSize, '\0');
    // Offset 20 is the first byte of the fmt body, after 16 bytes of text and 4 of size, so the
    // format tag becomes 1 (PCM). fmtSize must be at least 1 for this byte to exist.
    h[20] = 1;
    return h;
}

} // namespace

TEST(CompatibilityLinter, ChunkRanges) {
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(CompatibilityLinter::chunkRanges(0), R{});
    // The results fit a chunk length of a quarter of the count, rounded down but at least 1. So 3
    // items give three chunks of 1, and 101 items give four chunks of 25 and a fifth with the last
    // item.
    EXPECT_EQ(CompatibilityLinter::chunkRanges(3), (R{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_EQ(CompatibilityLinter::chunkRanges(8), (R{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
    EXPECT_EQ(CompatibilityLinter::chunkRanges(10).size(), 5u);
    const auto r101 = CompatibilityLinter::chunkRanges(101);
    ASSERT_EQ(r101.size(), 5u);
    EXPECT_EQ(r101[3], (std::pair<std::size_t, std::size_t>{75, 100}));
    EXPECT_EQ(r101[4], (std::pair<std::size_t, std::size_t>{100, 101}));
}

// A stick with one example of every rule, and traps that must neither count nor stall.
TEST(CompatibilityLinter, GeneratedStick) {
    VelmoraTest::TempDir dir;
    const fs::path root = dir / "STICK";
    touch(root / "Clean Track.mp3", 100, "ID3\x04\0\0\0\0\0\x10"s); // tag of 26 bytes in 100
    touch(root / "Tr\u00e2ck NFC.mp3");
    touch(root / "Tra\u0302ck NFD.mp3"); // a second real file: paths are bytes
    touch(root / "Bolt \u26a1.flac");
    touch(root / "Copyright \u00a9.flac");
    touch(root / "Trailing .m4a");
    // The upper-case extension must be recognised too. With a 14-byte fmt body this header is 34
    // bytes long.
    touch(root / "UPPER.WAV", 0, wavHeader(14));
    touch(root / "good.wav", 0, wavHeader(16));
    // The empty .wav and .mp3 files are counted but must raise no issue.
    touch(root / "empty.wav");
    touch(root / "empty.mp3");
    touch(root / "short-tag.mp3", 20, "ID3\x04\0\0\0\0\x01\0"s); // declares 138 bytes
    touch(root / "short-tag.AIFF", 20, "ID3\x04\0\0\0\0\x01\0"s);
    touch(root / "notes.txt", 10);
    touch(root / ".hidden.mp3");
    touch(root / ".Trashes" / "deleted.mp3");
    // 100 + 1 + 150 + 4 = 255 bytes of relative path, just within the limit; the next file has
    // 256.
    touch(root / std::string(100, 'a') / (std::string(150, 'b') + ".mp3"));
    touch(root / std::string(100, 'a') / (std::string(151, 'c') + ".mp3"));
    // Eight folders deep is allowed, and the ninth in the next line is one too many.
    touch(root / "1/2/3/4/5/6/7/8/deep8.ogg");
    touch(root / "1/2/3/4/5/6/7/8/9/deep9.ogg");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo((root / "fifo.wav").c_str(), 0644), 0);
    fs::create_symlink("loop.mp3", root / "loop.mp3");
    // Leads back to the stick's root, so a walk that followed folder links would go round in
    // circles.
    fs::create_symlink("..", root / "1" / "up");
    touch(dir / "outside" / "linked.mp3");
    fs::create_symlink(dir / "outside", root / "linked-folder");

    const auto report = CompatibilityLinter().scan(root, "sdb", {"CDJ-3000", "XDJ-RX3"}, Filesystem::exfat);
    EXPECT_EQ(report.driveID, "sdb");
    EXPECT_EQ(report.scannedAgainstProfileNames, (std::vector<std::string>{"CDJ-3000", "XDJ-RX3"}));
    // 16 files, the FIFO and the link loop; nothing hidden, no text file, no linked folder.
    EXPECT_EQ(report.scannedFileCount, 18);
    const std::string longA = std::string(100, 'a') + "/";
    const std::multiset<std::string> expected = {
        "nonAsciiFilename Tr\u00e2ck NFC.mp3",
        "nonAsciiFilename Tra\u0302ck NFD.mp3",
        "emojiInFilename Bolt \u26a1.flac",
        "nonAsciiFilename Copyright \u00a9.flac",
        "trailingWhitespaceFilename Trailing .m4a",
        "malformedWAVChunk UPPER.WAV",
        "taglibID3Bug short-tag.mp3",
        "taglibID3Bug short-tag.AIFF",
        "pathTooLong " + longA + std::string(151, 'c') + ".mp3",
        "folderDepthExceeded 1/2/3/4/5/6/7/8/9/deep9.ogg",
    };
    EXPECT_EQ(summary(report, root), expected);
}

TEST(CompatibilityLinter, FAT32SizeRuleOnSparseFiles) {
    VelmoraTest::TempDir dir;
    const fs::path root = dir / "STICK";
    // 4,294,967,295 bytes is the largest file FAT32 can hold; the next file is one byte larger.
    touch(root / "just-under.wav", (std::uintmax_t{1} << 32) - 1, wavHeader(16));
    touch(root / "four-gib.wav", std::uintmax_t{1} << 32, wavHeader(16));
    const auto fat = CompatibilityLinter().scan(root, "sdb", {}, Filesystem::fat32);
    ASSERT_EQ(fat.issues.size(), 1u);
    EXPECT_EQ(fat.issues[0].fileURL, root / "four-gib.wav");
    EXPECT_EQ(fat.issues[0].kind, IssueKind(IssueKinds::FAT32FileTooLarge{std::int64_t{1} << 32}));
    EXPECT_EQ(fat.issues[0].suggestedFix, SuggestedFix::of(SuggestedFix::Case::reformatToExFAT));
    // The same tree gives no issue for exFAT or for an unknown file system, so the size rule
    // depends on the file system passed in.
    EXPECT_TRUE(CompatibilityLinter().scan(root, "sdb", {}, Filesystem::exfat).issues.empty());
    EXPECT_TRUE(CompatibilityLinter().scan(root, "sdb", {}, std::nullopt).issues.empty());
}

TEST(CompatibilityLinter, FolderFanoutComesFirst) {
    VelmoraTest::TempDir dir;
    const fs::path root = dir / "STICK";
    for (const auto& [folder, count] : {std::pair{"full", 10000}, std::pair{"over", 10001}}) {
        fs::create_directories(root / folder);
        for (int i = 0; i < count; ++i) {
            const int fd = ::open((root / folder / ("t" + std::to_string(i) + ".mp3")).c_str(),
                                  O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    // Raises "over" to 10,002 files and adds an issue of its own, which must come after the
    // folder's. The total is 10,000 + 10,002 = 20,002.
    touch(root / "over" / "\u26a1.mp3");
    const auto report = CompatibilityLinter().scan(root, "sdb", {}, std::nullopt);
    EXPECT_EQ(report.scannedFileCount, 20002);
    ASSERT_EQ(report.issues.size(), 2u);
    EXPECT_EQ(report.issues[0].kind,
              IssueKind(IssueKinds::FolderFanoutExceeded{root / "over", 10002, 10000}));
    EXPECT_EQ(report.issues[0].fileURL, root / "over");
    EXPECT_EQ(caseName(report.issues[1].kind), "emojiInFilename");
}

TEST(CompatibilityLinter, NothingToScan) {
    VelmoraTest::TempDir dir;
    // A root that does not exist gives an empty report, not an exception.
    const auto gone = CompatibilityLinter().scan(dir / "not-mounted", "sdb", {}, Filesystem::fat32);
    EXPECT_EQ(gone.scannedFileCount, 0);
    EXPECT_TRUE(gone.issues.empty());
    touch(dir / "docs" / "readme.txt");
    EXPECT_EQ(CompatibilityLinter().scan(dir / "docs", "sdb", {}, std::nullopt).scannedFileCount, 0);
}

// A lint asked to stop reads no file and gives no report, so a partial one is never taken for
// the whole stick.
TEST(CompatibilityLinter, StopsWhenAsked) {
    VelmoraTest::TempDir dir;
    touch(dir / "STICK" / "one.mp3");
    std::stop_source stop;
    // Requested before the scan starts, so the result does not depend on timing between threads.
    stop.request_stop();
    EXPECT_THROW(CompatibilityLinter().scan(dir / "STICK", "sdb", {}, std::nullopt, stop.get_token()),
                 CompatibilityLinter::Cancelled);
}
