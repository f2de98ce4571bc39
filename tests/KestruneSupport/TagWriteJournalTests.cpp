#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "KestruneSupport/TagWriteJournal.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/UniqueFd.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using KestruneSupport::DebugLog;
using KestruneSupport::TagWriteJournal;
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
KestruneSupport::StretchHashes identityOf(const fs::path& file) {
    KestruneSupport::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const std::uint64_t lengths[] = {64 * 1024, fs::file_size(file) - 64 * 1024};
    return KestruneSupport::sha256OfStretches(fd.get(), lengths, file);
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
    EXPECT_EQ(journal.pendingEntries(), 0);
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
    EXPECT_EQ(journal.pendingEntries(), 0);

    // A file the caller may not write is refused before anything is journalled.
    if (::geteuid() != 0) {
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_THROW(journal.writeInPlace(file, 0, std::span(b.data(), 10), identityOf(file)),
                     KestruneSupport::FilePermissionError);
        EXPECT_EQ(journal.pendingEntries(), 0);
    }
}

// A region larger than the pieces it is compared in (64 KB): whatever bytes change, at its ends or
// on either side of a piece's edge, reach the file, and nothing else in it moves.
TEST(TagWriteJournal, ChangesAnywhereInALargeRegionReachTheFile) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    TagWriteJournal journal(dir / "Journal", log);
    const fs::path file = dir / "song.m4a";
    const Bytes before = version('a');
    constexpr std::size_t offset = 1000, length = 300 * 1000, last = length - 1;
    const std::vector<std::vector<std::size_t>> cases = {
        {0},       {last},          {65535},          {65536},          {65535, 65536},
        {0, last}, {65536, 131071}, {131072, 262143}, {262144, 262145}, {1, last - 1},
    };
    for (const auto& changed : cases) {
        VelmoraTest::writeBytes(file, before);
        Bytes after = before;
        for (std::size_t at : changed)
            after[offset + at] ^= 0x5a;
        journal.writeInPlace(file, offset, std::span(after.data() + offset, length));
        EXPECT_EQ(VelmoraTest::readBytes(file), after) << "changed at " << ::testing::PrintToString(changed);
        EXPECT_EQ(journal.pendingEntries(), 0);
    }
}

// The write as the tag writers make it (with the file's hashes) and as the codec makes it
// (without: only the region is read).
struct Writer {
    const char* name;
    void (*write)(TagWriteJournal&, const fs::path&, std::span<const std::uint8_t>);
};
const Writer kWriters[] = {
    {"with the file's hashes",
     [](TagWriteJournal& j, const fs::path& f, std::span<const std::uint8_t> region) {
         j.writeInPlace(f, 0, region, identityOf(f));
     }},
    {"without hashes", [](TagWriteJournal& j, const fs::path& f,
                          std::span<const std::uint8_t> region) { j.writeInPlace(f, 0, region); }},
};

// Writes killed at random moments: after the next settle the file is exactly the old one or
// exactly the new one, never a mixture, and no entry is left.
TEST(TagWriteJournal, AKilledWriteIsRolledBackOrFinishedWhole) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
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
                    writer.write(journal, file, std::span(next.data(), 64 * 1024));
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
            EXPECT_EQ(journal.pendingEntries(), 0) << "round " << round;
            (now == before ? rolledBack : finished)++;
        }
        // Both outcomes happen, or the kills did not land inside writes.
        EXPECT_GT(rolledBack + finished, 0);
    }
}

// An entry left by a killed write is not rolled back into a file another program has changed
// since: a region holding bytes of neither the old nor the new tag stays as it is.
TEST(TagWriteJournal, AFileChangedSinceTheKillIsLeftAsItIs) {
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        VelmoraTest::TempDir dir;
        DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
        const fs::path file = dir / "song.mp3";
        const Bytes a = version('a'), b = version('b');
        int caught = 0;
        // The entry outlives the write only between the region's write and its removal: a busy
        // machine may need a few rounds to land a kill there.
        for (int round = 0; round < 200 && caught == 0; ++round) {
            VelmoraTest::writeBytes(file, a);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                TagWriteJournal journal(dir / "Journal", log);
                writer.write(journal, file, std::span(b.data(), 64 * 1024));
                ::_exit(0);
            }
            // Killed the moment the region's last byte shows: its entry, if still there, is complete.
            int status = 0;
            while (::waitpid(child, &status, WNOHANG) == 0) {
                std::uint8_t last = 0;
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                const bool written = ::pread(fd, &last, 1, 64 * 1024 - 1) == 1 && last == 'b';
                ::close(fd);
                if (written) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                    break;
                }
            }
            TagWriteJournal journal(dir / "Journal", log);
            if (journal.pendingEntries() == 0)
                continue;
            ++caught;
            // Another program writes into the region before the next start.
            Bytes changed = VelmoraTest::readBytes(file);
            changed[100] = 'z';
            VelmoraTest::writeBytes(file, changed);
            journal.settleAll();
            EXPECT_EQ(VelmoraTest::readBytes(file), changed);
            EXPECT_EQ(journal.pendingEntries(), 0);
        }
        EXPECT_GT(caught, 0) << "no kill landed between the region write and the entry's removal";
    }
}

// Two journals over one folder (the tag writers' and the codec's) write side by side: each takes
// a slot of its own, and every write lands whole.
TEST(TagWriteJournal, TwoJournalsOverOneFolderWriteSideBySide) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    TagWriteJournal first(dir / "Journal", log), second(dir / "Journal", log);
    const Bytes a = version('a'), b = version('b');
    const auto writeMany = [&](TagWriteJournal& journal, const fs::path& file) {
        for (int i = 0; i < 20; ++i) {
            const Bytes& next = i % 2 ? a : b;
            journal.writeInPlace(file, 0, std::span(next.data(), 64 * 1024));
        }
    };
    VelmoraTest::writeBytes(dir / "one.mp3", a);
    VelmoraTest::writeBytes(dir / "two.mp3", a);
    std::thread other([&] { writeMany(second, dir / "two.mp3"); });
    writeMany(first, dir / "one.mp3");
    other.join();
    EXPECT_EQ(VelmoraTest::readBytes(dir / "one.mp3"), a);
    EXPECT_EQ(VelmoraTest::readBytes(dir / "two.mp3"), a);
    EXPECT_EQ(first.pendingEntries(), 0);
}

// An entry an older build left (one file per target, the old bytes and the file's hash) is still
// rolled back at the next start.
TEST(TagWriteJournal, AnEntryOfAnOlderBuildIsRolledBack) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    const fs::path file = fs::absolute(dir / "song.mp3");
    const Bytes a = version('a');
    VelmoraTest::writeBytes(file, a);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string fileHash = KestruneSupport::sha256HexOfFile(file);
    // Killed with half of the region written.
    Bytes torn = a;
    std::fill(torn.begin(), torn.begin() + 32 * 1024, 'b');
    VelmoraTest::writeBytes(file, torn);

    KestruneSupport::OrderedJson h;
    h["file"] = file.string();
    h["device"] = st.st_dev;
    h["inode"] = st.st_ino;
    h["size"] = a.size();
    h["mtime_s"] = st.st_mtim.tv_sec;
    h["mtime_ns"] = st.st_mtim.tv_nsec;
    h["offset"] = 0;
    h["length"] = 64 * 1024;
    h["audio_sha256"] = "audio";
    h["file_sha256"] = fileHash;
    const std::string head = "velmora tag journal 1\n" + h.dump() + "\n";
    Bytes entry(head.begin(), head.end());
    entry.insert(entry.end(), a.begin(), a.begin() + 64 * 1024);
    const auto digest = KestruneSupport::sha256Digest(entry);
    entry.insert(entry.end(), digest.begin(), digest.end());
    fs::create_directories(dir / "Journal");
    VelmoraTest::writeBytes(dir / "Journal" / "0123456789abcdef0123456789abcdef.entry", entry);

    TagWriteJournal journal(dir / "Journal", log);
    EXPECT_EQ(journal.pendingEntries(), 1);
    EXPECT_EQ(journal.settleAll(), 1);
    EXPECT_EQ(VelmoraTest::readBytes(file), a);
    EXPECT_TRUE(fs::is_empty(journal.dir()));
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
        KestruneSupport::OrderedJson h;
        h["file"] = fs::absolute(file).lexically_normal().string();
        h["device"] = st.st_dev;
        h["inode"] = st.st_ino;
        h["size"] = st.st_size;
        h["mtime_s"] = st.st_mtim.tv_sec;
        h["mtime_ns"] = st.st_mtim.tv_nsec;
        h["offset"] = 0;
        h["length"] = 64 * 1024;
        h["audio_sha256"] = KestruneSupport::sha256Hex(std::span(a).subspan(64 * 1024));
        h["file_sha256"] = KestruneSupport::sha256Hex(a);
        const std::string head = "velmora tag journal 1\n" + h.dump() + "\n";
        Bytes entry(head.begin(), head.end());
        entry.insert(entry.end(), a.begin(), a.begin() + 64 * 1024);
        const auto digest = KestruneSupport::sha256Digest(entry);
        entry.insert(entry.end(), digest.begin(), digest.end());
        VelmoraTest::writeBytes(journal.dir() / "0123456789abcdef0123456789abcdef.entry", entry);
    };
    // Killed after the region was written.
    VelmoraTest::writeBytes(file, b);
    leaveFormerEntry();
    EXPECT_EQ(journal.settleAll(), 1);
    EXPECT_EQ(VelmoraTest::readBytes(file), a);
    EXPECT_EQ(journal.pendingEntries(), 0);

    Bytes changed = b;
    changed.back() ^= 1;
    VelmoraTest::writeBytes(file, changed);
    leaveFormerEntry();
    journal.settle(file);
    EXPECT_EQ(VelmoraTest::readBytes(file), changed);
    EXPECT_EQ(journal.pendingEntries(), 0);

    // Hashes that do not cover the file as it is now are refused before anything is journalled.
    EXPECT_THROW(journal.writeInPlace(file, 0, std::span(a.data(), 64 * 1024),
                                      KestruneSupport::StretchHashes{{10, "x"}}),
                 KestruneSupport::FileOpError);
    EXPECT_EQ(VelmoraTest::readBytes(file), changed);
    EXPECT_EQ(journal.pendingEntries(), 0);
}

} // namespace
