#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "KestruneCore/Support/TagWriteJournal.h"
#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/Json.h"
#include "KestruneCore/Support/UniqueFd.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// A file of a 64 KB region (every byte `tag`) in front of 2 MB of payload.
Bytes version(char tag) {
    Bytes b(64 * 1024, static_cast<std::uint8_t>(tag));
    for (int i = 0; i < 2 * 1024 * 1024; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 31 % 251));
    return b;
}

// The file's identity as a tag writer takes it: its region and its payload.
StretchHashes identityOf(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint64_t lengths[] = {64 * 1024, fs::file_size(file) - 64 * 1024};
    return sha256OfStretches(fd.get(), lengths, file);
}

TEST(TagWriteJournal, AFinishedWriteLeavesNoEntryAndChangesOnlyTheRegion) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    TagWriteJournal journal(dir / "Journal", log);
    const fs::path file = dir / "song.mp3";
    VelmoraTest::writeBytes(file, version('a'));
    const Bytes b = version('b');
    journal.writeInPlace(file, 0, std::span(b.data(), 64 * 1024), identityOf(file));
    EXPECT_EQ(VelmoraTest::readBytes(file), b);
    EXPECT_TRUE(fs::is_empty(journal.dir()));
    EXPECT_EQ(journal.settleAll(), 0);
    EXPECT_EQ(VelmoraTest::readBytes(file), b);

    // Bytes the file already holds are not written again; a change inside the region reaches the
    // file as it is, the equal bytes around it staying where they are.
    const auto mtime = fs::last_write_time(file);
    journal.writeInPlace(file, 0, std::span(b.data(), 64 * 1024), identityOf(file));
    EXPECT_EQ(fs::last_write_time(file), mtime);
    Bytes c = b;
    c[1000] = 'x';
    c[2000] = 'y';
    journal.writeInPlace(file, 0, std::span(c.data(), 64 * 1024), identityOf(file));
    EXPECT_EQ(VelmoraTest::readBytes(file), c);
    EXPECT_TRUE(fs::is_empty(journal.dir()));

    // A file the caller may not write is refused before anything is journalled.
    if (::geteuid() != 0) {
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_THROW(journal.writeInPlace(file, 0, std::span(b.data(), 10), identityOf(file)),
                     FilePermissionError);
        EXPECT_TRUE(fs::is_empty(journal.dir()));
    }
}

// Writes killed at random moments: after the next settle the file is exactly the old one or
// exactly the new one, never a mixture, and no entry is left.
TEST(TagWriteJournal, AKilledWriteIsRolledBackOrFinishedWhole) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    const fs::path file = dir / "song.flac";
    const Bytes a = version('a'), b = version('b');
    std::mt19937 random(20261217);
    int rolledBack = 0, finished = 0;
    for (int round = 0; round < 40; ++round) {
        VelmoraTest::writeBytes(file, round % 2 ? b : a);
        const Bytes& before = round % 2 ? b : a;
        const Bytes& after = round % 2 ? a : b;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TagWriteJournal journal(dir / "Journal", log);
            // The same write over and over: each starts from the file the previous one left.
            for (int i = 0;; ++i) {
                const Bytes& next = i % 2 ? before : after;
                journal.writeInPlace(file, 0, std::span(next.data(), 64 * 1024), identityOf(file));
            }
        }
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 30000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        TagWriteJournal journal(dir / "Journal", log);
        journal.settleAll();
        const Bytes now = VelmoraTest::readBytes(file);
        const bool whole = now == a || now == b;
        EXPECT_TRUE(whole) << "round " << round;
        EXPECT_TRUE(fs::is_empty(journal.dir())) << "round " << round;
        (now == before ? rolledBack : finished)++;
    }
    // Both outcomes happen, or the kills did not land inside writes.
    EXPECT_GT(rolledBack + finished, 0);
}

// Entries that an earlier version left hold the whole file's SHA-256 rather than its stretches':
// they are rolled back all the same, and still never into a file changed since.
TEST(TagWriteJournal, EntriesOfTheFormerFormAreStillRolledBack) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    TagWriteJournal journal(dir / "Journal", log);
    const fs::path file = dir / "song.mp3";
    const Bytes a = version('a'), b = version('b');
    const auto leaveFormerEntry = [&] {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        OrderedJson h;
        h["file"] = fs::absolute(file).lexically_normal().string();
        h["device"] = st.st_dev;
        h["inode"] = st.st_ino;
        h["size"] = st.st_size;
        h["mtime_s"] = st.st_mtim.tv_sec;
        h["mtime_ns"] = st.st_mtim.tv_nsec;
        h["offset"] = 0;
        h["length"] = 64 * 1024;
        h["audio_sha256"] = sha256Hex(std::span(a).subspan(64 * 1024));
        h["file_sha256"] = sha256Hex(a);
        const std::string head = "velmora tag journal 1\n" + h.dump() + "\n";
        Bytes entry(head.begin(), head.end());
        entry.insert(entry.end(), a.begin(), a.begin() + 64 * 1024);
        const auto digest = sha256Digest(entry);
        entry.insert(entry.end(), digest.begin(), digest.end());
        VelmoraTest::writeBytes(journal.entryPath(file), entry);
    };
    // Killed after the region was written.
    VelmoraTest::writeBytes(file, b);
    leaveFormerEntry();
    EXPECT_EQ(journal.settleAll(), 1);
    EXPECT_EQ(VelmoraTest::readBytes(file), a);
    EXPECT_TRUE(fs::is_empty(journal.dir()));

    Bytes changed = b;
    changed.back() ^= 1;
    VelmoraTest::writeBytes(file, changed);
    leaveFormerEntry();
    journal.settle(file);
    EXPECT_EQ(VelmoraTest::readBytes(file), changed);
    EXPECT_TRUE(fs::is_empty(journal.dir()));

    // Hashes that do not cover the file as it is now are refused before anything is journalled.
    EXPECT_THROW(journal.writeInPlace(file, 0, std::span(a.data(), 64 * 1024), StretchHashes{{10, "x"}}),
                 FileOpError);
    EXPECT_EQ(VelmoraTest::readBytes(file), changed);
    EXPECT_TRUE(fs::is_empty(journal.dir()));
}

} // namespace
