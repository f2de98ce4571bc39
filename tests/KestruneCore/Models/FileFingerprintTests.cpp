/*
 * Checks the identity of a file on disk, made of its absolute path, size and modification time.
 * Times are floored to whole milliseconds when read, so an identity rebuilt from stored
 * millisecond text equals a fresh one. The tests create real files in a temporary directory, set
 * their times with nanosecond precision, and compare the results of FileFingerprint::read.
 * Anything that is not a regular file yields no fingerprint.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <unordered_map>

#include "KestruneCore/Models/FileFingerprint.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

void writeFile(const std::filesystem::path& p, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads its size.
    std::ofstream(p, std::ios::binary) << content;
}

// Sets the modification time with nanosecond precision.
void setMTime(const std::filesystem::path& p, time_t sec, long nsec) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

} // namespace

TEST(FileFingerprint, MillisecondFlooring) {
    struct Row {
        std::int64_t sec;
        std::int64_t nsec;
        std::int64_t expectedMs;
    };
    // Flooring goes towards the earlier time, also before 1970: -1 s plus 999999 ns is -1000 ms,
    // not -999. Nanoseconds beyond one second carry over, so 1500000000 adds 1500 ms.
    const Row rows[] = {
        {1709647629, 0, 1709647629000},
        {1709647629, 123456789, 1709647629123},
        {1709647629, 999999999, 1709647629999},
        {1709647629, 999000, 1709647629000},
        {0, 1000000, 1},
        {-1, 500000000, -500},
        {-1, 999999, -1000},
        {1709647629, 1500000000, 1709647630500},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.nsec);
        EXPECT_EQ(fileModificationDate(r.sec, r.nsec), KestruneSupport::Date::fromMilliseconds(r.expectedMs));
        EXPECT_EQ(fileModificationDate(r.sec, r.nsec).milliseconds(), r.expectedMs);
    }
}

TEST(FileFingerprint, ReadEqualsAnIdentityRebuiltFromStoredMilliseconds) {
    VelmoraTest::TempDir dir;
    const auto file = dir.path() / "a.mp3";
    writeFile(file, "abcdef");
    // The fraction is 123.987654 ms, so rounding to nearest would give 124 where flooring gives
    // 123.
    setMTime(file, 1709647629, 123987654);

    const auto id = FileFingerprint::read(file);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->absolutePath, file.string());
    EXPECT_EQ(id->size, 6);
    EXPECT_EQ(id->mtime.milliseconds(), 1709647629123);
    // What the database keeps (millisecond text) must rebuild to the very same key.
    const auto stored = KestruneSupport::parseISO8601(KestruneSupport::formatISO8601Milliseconds(id->mtime));
    ASSERT_TRUE(stored);
    EXPECT_EQ((FileFingerprint{id->absolutePath, id->size, *stored}), *id);

    // A sub-millisecond touch keeps the identity; a whole millisecond changes it.
    setMTime(file, 1709647629, 123000001);
    EXPECT_EQ(FileFingerprint::read(file), id);
    setMTime(file, 1709647629, 124000000);
    EXPECT_NE(FileFingerprint::read(file), id);
}

TEST(FileFingerprint, StandardisedPathAndEmptyFile) {
    VelmoraTest::TempDir dir;
    std::filesystem::create_directory(dir.path() / "sub");
    const auto file = dir.path() / "empty.wav";
    writeFile(file, "");
    const auto direct = FileFingerprint::read(file);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->size, 0);
    // The "sub/.." and "." steps must be resolved, or one file would have two identities.
    EXPECT_EQ(FileFingerprint::read(dir.path() / "sub" / ".." / "." / "empty.wav"), direct);

    // A relative path is taken against the current directory.
    const auto cwd = std::filesystem::current_path();
    // The current directory belongs to the whole process, so it is put back before the result is
    // checked.
    std::filesystem::current_path(dir.path() / "sub");
    const auto relative = FileFingerprint::read("../empty.wav");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative, direct);
}

TEST(FileFingerprint, NonRegularItemsGiveNothing) {
    VelmoraTest::TempDir dir;
    const auto target = dir.path() / "t.flac";
    writeFile(target, "x");
    std::filesystem::create_symlink(target, dir.path() / "link.flac");
    std::filesystem::create_directory(dir.path() / "folder.mp3");
    // Opening a FIFO for reading can block until a writer appears, so a read that opened the item
    // before checking its type could hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.mp3").c_str(), 0600), 0);

    EXPECT_FALSE(FileFingerprint::read(dir.path() / "link.flac"));
    EXPECT_FALSE(FileFingerprint::read(dir.path() / "folder.mp3"));
    EXPECT_FALSE(FileFingerprint::read(dir.path() / "fifo.mp3"));
    EXPECT_FALSE(FileFingerprint::read(dir.path() / "missing.mp3"));
    // A path below a regular file cannot exist; this gives nothing, as a missing file does.
    EXPECT_FALSE(FileFingerprint::read(target / "child"));
    EXPECT_FALSE(FileFingerprint::read(""));
    EXPECT_TRUE(FileFingerprint::read(target));
}

TEST(FileFingerprint, EqualityHashingAndJson) {
    const FileFingerprint a{"/Music/a.mp3", 10, KestruneSupport::Date{1000.001}};
    // The times differ by half a millisecond and still compare unequal. The flooring happens in
    // read, not in the comparison.
    EXPECT_NE(a, (FileFingerprint{"/Music/a.mp3", 10, KestruneSupport::Date{1000.0015}}));
    EXPECT_NE(a, (FileFingerprint{"/Music/a.mp3", 11, KestruneSupport::Date{1000.001}}));
    // Paths are bytes: NFC and NFD spellings are two different files.
    EXPECT_NE((FileFingerprint{"/M/\u00e9.mp3", 1, KestruneSupport::Date{}}),
              (FileFingerprint{"/M/e\u0301.mp3", 1, KestruneSupport::Date{}}));

    std::unordered_map<FileFingerprint, int> map;
    map[a] = 1;
    // An equal key built separately must find the same entry, so the count goes from 1 to 2.
    map[FileFingerprint{"/Music/a.mp3", 10, KestruneSupport::Date{1000.001}}] += 1;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map[a], 2);
    // 0.0 and -0.0 compare equal but have different bits, so hashing the raw bits would break the
    // rule that equal keys hash alike.
    EXPECT_EQ(std::hash<FileFingerprint>{}(FileFingerprint{"/x", 0, KestruneSupport::Date{0.0}}),
              std::hash<FileFingerprint>{}(FileFingerprint{"/x", 0, KestruneSupport::Date{-0.0}}));

    const KestruneSupport::OrderedJson j = a;
    EXPECT_EQ(j.dump(), R"({"absolutePath":"/Music/a.mp3","size":10,"mtime":1000.001})");
    EXPECT_EQ(j.get<FileFingerprint>(), a);
    EXPECT_THROW(KestruneSupport::Json::parse(R"({"absolutePath":"/a","size":1})").get<FileFingerprint>(),
                 DecodingError);
}
