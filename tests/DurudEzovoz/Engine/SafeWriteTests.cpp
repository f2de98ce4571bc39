// Writes that never tear and never go around a file's mode: processes killed at random points of
// writes that grow, shrink and keep the tag, tags that fit written in place, and writes of files
// the caller may not change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "DurudEzovoz/MP4/MP4Reader.h"
#include "DurudEzovoz/MP4/MP4Writer.h"
#include "KestruneSupport/WorkFile.h"
#include "KestruneSupport/TagWriteJournal.h"
#include "KestruneSupport/UniqueFd.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

using namespace DurudEzovoz;
namespace fs = std::filesystem;

namespace {

// The engine as the program configures it, its in-place writes journalled in `journal` (the tests
// keep theirs in their own folders, never in the data folder).
DurudEzovozEngine appEngine(KestruneSupport::TagWriteJournal& journal) {
    Configuration c;
    c.validateBeforeWriting = false;
    return DurudEzovozEngine(c, &journal);
}

// One write, as the engine's caller does it: read, change, modify.
struct WriteCase {
    std::string name;
    fs::path source; // the file before the write
    std::function<void(AudioFileInfo&)> change;
};

void runWrite(const WriteCase& c, const fs::path& file, KestruneSupport::TagWriteJournal& journal) {
    auto engine = appEngine(journal);
    AudioFileInfo info = engine.read(file);
    c.change(info);
    engine.modify(info, file);
}

// Runs the write in a child process. With `killAfter`, the child is killed that long after it
// reports that the write begins. Returns the time from that report to the child's end.
std::chrono::microseconds childWrite(const WriteCase& c, const fs::path& file,
                                     KestruneSupport::TagWriteJournal& journal,
                                     std::optional<std::chrono::microseconds> killAfter) {
    int ready[2];
    if (::pipe(ready) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        int code = 0;
        if (::write(ready[1], "g", 1) != 1)
            ::_exit(2);
        try {
            runWrite(c, file, journal);
        } catch (...) {
            code = 1;
        }
        ::_exit(code); // no exit handlers: they belong to the test process
    }
    ::close(ready[1]);
    char go = 0;
    while (::read(ready[0], &go, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    const auto began = std::chrono::steady_clock::now();
    if (killAfter) {
        std::this_thread::sleep_for(*killAfter);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!killAfter && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ADD_FAILURE() << c.name << ": the write failed in the child";
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
}

// Runs the write in a child process and kills it the moment `ready` holds (or lets it finish).
void killWhen(const WriteCase& c, const fs::path& file, KestruneSupport::TagWriteJournal& journal,
              const std::function<bool()>& ready) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            runWrite(c, file, journal);
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (ready()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
}

// The size of the ID3v2 tag at the start of `bytes`, header and padding included.
std::size_t id3TagSize(const std::vector<std::uint8_t>& bytes) {
    return 10 + ((std::size_t(bytes[6]) << 21) | (std::size_t(bytes[7]) << 14) |
                 (std::size_t(bytes[8]) << 7) | bytes[9]);
}

} // namespace

TEST(SafeWrites, KilledWritesLeaveTheOldOrTheNewFileAndNothingElse) {
    VelmoraTest::TempDir work;
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{work / "Logs", {}, false});
    KestruneSupport::TagWriteJournal journal(work / "Journal", log);
    const auto sources = work / "sources";
    fs::create_directories(sources);
    const auto cover = VelmoraTest::makeJPEG(sources, 100 * 1024);
    auto mp3 = VelmoraTest::makeUntaggedMP3(sources / "tagged.mp3", 1.0);
    {
        AudioFileInfo info;
        info.metadata = AudioMetadata("Title 1", "Artist", "Album");
        appEngine(journal).modify(info, mp3);
    }
    auto withCover = sources / "cover.mp3";
    fs::copy_file(mp3, withCover);
    {
        auto engine = appEngine(journal);
        AudioFileInfo info = engine.read(withCover);
        info.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg);
        engine.modify(info, withCover);
    }
    VelmoraTest::AudioSpec audio;
    audio.seconds = 1.0;
    audio.outputArgs = "-c:a aac -b:a 128k -metadata title=Before";
    auto m4a = VelmoraTest::makeAudio(sources / "song.m4a", audio);
    // Rebuilt once by a write, with room after its movie box that the next write fits.
    auto roomyM4A = sources / "roomy.m4a";
    fs::copy_file(m4a, roomyM4A);
    {
        auto engine = appEngine(journal);
        AudioFileInfo info = engine.read(roomyM4A);
        info.metadata.artist = "Artist";
        engine.modify(info, roomyM4A);
    }

    const std::vector<WriteCase> cases = {
        {"MP3, the tag grows", mp3,
         [&](AudioFileInfo& i) { i.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg); }},
        {"MP3, the tag shrinks", withCover, [](AudioFileInfo& i) { i.metadata.artwork.reset(); }},
        {"MP3, the tag keeps its size", mp3, [](AudioFileInfo& i) { i.metadata.title = "Title 2"; }},
        {"M4A, the movie box outgrows its room", m4a,
         [&](AudioFileInfo& i) {
             i.metadata.title = "After";
             i.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg);
         }},
        {"M4A, the movie box fits its room", roomyM4A,
         [](AudioFileInfo& i) { i.metadata.title = "After, a little longer"; }},
    };
    constexpr int kKillsPerCase = 50;
    std::mt19937 random(20240517);
    int leftNames = 0, oldSeen = 0, newSeen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = work / fmt::format("case{}", &c - cases.data());
        fs::create_directories(folder);
        const auto file = folder / c.source.filename();
        // The expected new file, made by a write that is allowed to finish. It runs in a child as the
        // killed ones do: a forked child of this large process writes several times slower than the
        // process itself (its pages are copied as it touches them), most of all on a busy machine,
        // and the kill points must spread over the child's write, not over ours.
        fs::copy_file(c.source, file);
        const auto duration = childWrite(c, file, journal, std::nullopt);
        const auto newBytes = VelmoraTest::readBytes(file);
        const auto oldBytes = VelmoraTest::readBytes(c.source);
        ASSERT_NE(newBytes, oldBytes);
        const AudioMetadata newMetadata = appEngine(journal).read(file).metadata;

        // Kill points spread over the write and a little beyond it.
        std::uniform_int_distribution<long> delay(0, duration.count() * 12 / 10);
        for (int k = 0; k < kKillsPerCase; ++k) {
            VelmoraTest::writeBytes(file, oldBytes);
            childWrite(c, file, journal, std::chrono::microseconds(delay(random)));
            // What the program does at its next start: an in-place write cut short is rolled back.
            journal.settleAll();
            EXPECT_EQ(journal.pendingEntries(), 0);
            const auto now = VelmoraTest::readBytes(file);
            if (now == oldBytes) {
                ++oldSeen;
            } else {
                ASSERT_EQ(now, newBytes)
                    << "kill " << k << " left a file that is neither the old nor the new one";
                EXPECT_EQ(appEngine(journal).read(file).metadata, newMetadata);
                ++newSeen;
            }
            auto names = VelmoraTest::namesIn(folder);
            if (names.size() == 1)
                continue;
            // Killed between linking the complete new file and renaming it: its hidden name is the
            // only thing that can remain, complete, and the next write clears it.
            const auto hidden = KestruneSupport::replacementPath(file);
            ASSERT_EQ(names, (std::vector<std::string>{hidden.filename().string(), file.filename().string()}))
                << "kill " << k << " left a stray file";
            EXPECT_EQ(VelmoraTest::readBytes(hidden), newBytes);
            ++leftNames;
            VelmoraTest::writeBytes(file, oldBytes);
            runWrite(c, file, journal);
            EXPECT_EQ(VelmoraTest::namesIn(folder), std::vector<std::string>{file.filename().string()});
        }
    }
    // The kills landed all over the writes: before the new file took the old one's place and after.
    EXPECT_GT(oldSeen, 0);
    EXPECT_GT(newSeen, 0);
    std::cout << "kills: " << oldSeen << " left the old file, " << newSeen << " the new one; " << leftNames
              << " landed between link and rename\n";
}

// A tag that fits the old one's room is written over it: the file keeps its inode and every byte
// after the tag, and nothing is left in the journal. One that does not fit is written into a new
// file. A write cut short in the region is rolled back to the old file before the next write.
TEST(SafeWrites, TagsThatFitAreWrittenInPlaceAndACutShortWriteIsRolledBack) {
    VelmoraTest::TempDir work;
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{work / "Logs", {}, false});
    KestruneSupport::TagWriteJournal journal(work / "Journal", log);
    const auto engine = appEngine(journal);
    const auto file = VelmoraTest::makeUntaggedMP3(work / "song.mp3", 1.0);
    {
        AudioFileInfo info;
        info.metadata = AudioMetadata("Title 1", "Artist", "Album");
        engine.modify(info, file); // a new tag, with room for the next write
    }
    const auto tagged = VelmoraTest::readBytes(file);
    const std::size_t tagSize = id3TagSize(tagged);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    AudioFileInfo info = engine.read(file);
    info.metadata.title = "Title 2, a little longer";
    engine.modify(info, file);
    const auto written = VelmoraTest::readBytes(file);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(written.size(), tagged.size());
    EXPECT_EQ(id3TagSize(written), tagSize);
    EXPECT_TRUE(std::equal(written.begin() + static_cast<std::ptrdiff_t>(tagSize), written.end(),
                           tagged.begin() + static_cast<std::ptrdiff_t>(tagSize)));
    EXPECT_EQ(engine.read(file).metadata.title, "Title 2, a little longer");
    EXPECT_EQ(journal.pendingEntries(), 0);

    // A writer killed as soon as its new tag shows in the file (the region written, its flush to
    // storage still running): the entry is still there, and the next start's rollback gives back
    // exactly the old file.
    const WriteCase retitle{"retitle", file, [](AudioFileInfo& i) { i.metadata.title = "Title 3"; }};
    runWrite(retitle, file, journal);
    const auto retitled = VelmoraTest::readBytes(file);
    int rolledBack = 0;
    // The flush is short on an idle disk: a busy machine may need a few rounds to land in it.
    for (int round = 0; round < 40 && rolledBack == 0; ++round) {
        VelmoraTest::writeBytes(file, written);
        killWhen(retitle, file, journal, [&] {
            std::vector<std::uint8_t> head(tagSize);
            KestruneSupport::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
            return ::pread(fd.get(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                   std::equal(head.begin(), head.end(), retitled.begin());
        });
        const bool entryLeft = journal.pendingEntries() > 0;
        journal.settleAll();
        const auto now = VelmoraTest::readBytes(file);
        ASSERT_TRUE(now == written || now == retitled) << "round " << round << " left a torn file";
        EXPECT_EQ(journal.pendingEntries(), 0);
        rolledBack += entryLeft && now == written ? 1 : 0;
    }
    EXPECT_GT(rolledBack, 0) << "no kill landed between the region write and the entry's removal";
}

// The same for M4A files in both layouts: a movie box that fits the old one's room (the box and
// the padding after it) is written over it, and the media data stays where it is, byte for byte. A
// movie box that outgrows the room (ffmpeg leaves at most a few bytes) goes into a new file that
// leaves room for the next write.
TEST(SafeWrites, MovieBoxesThatFitAreWrittenInPlace) {
    VelmoraTest::TempDir work;
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{work / "Logs", {}, false});
    KestruneSupport::TagWriteJournal journal(work / "Journal", log);
    const auto engine = appEngine(journal);
    const auto inode = [](const fs::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_ino;
    };
    const auto retitle = [&](const fs::path& file, const std::string& title) {
        AudioFileInfo info = engine.read(file);
        info.metadata.title = title;
        engine.modify(info, file);
        EXPECT_EQ(engine.read(file).metadata.title, title);
        EXPECT_EQ(VelmoraTest::ffprobeValue(file, "format_tags", "title"), title);
        EXPECT_EQ(journal.pendingEntries(), 0);
    };
    for (const std::string layout : {"", "-movflags +faststart"}) {
        SCOPED_TRACE(layout.empty() ? "movie box after the media data" : "movie box first");
        VelmoraTest::AudioSpec audio;
        audio.seconds = 1.0;
        audio.outputArgs = "-c:a aac -b:a 128k -metadata title=Before " + layout;
        const auto file = VelmoraTest::makeAudio(work / (layout.empty() ? "last.m4a" : "first.m4a"), audio);
        const auto samples = MP4Test::soundSampleHashes(file);
        const auto fresh = inode(file);
        retitle(file, "First, longer than the title ffmpeg wrote");
        EXPECT_NE(inode(file), fresh) << "a movie box larger than its room was written in place";

        const auto first = VelmoraTest::readBytes(file);
        const auto atoms = MP4Reader().readAtoms(file);
        const MP4Atom* moov = findTopLevel(atoms, "moov");
        ASSERT_TRUE(moov);
        const auto roomBegin = static_cast<std::ptrdiff_t>(moov->offset);
        const auto roomEnd =
            roomBegin + static_cast<std::ptrdiff_t>(moov->size + MP4Writer::kPaddingAfterMovie);
        const auto rebuilt = inode(file);
        retitle(file, "Second, a little longer than the first");
        const auto second = VelmoraTest::readBytes(file);
        EXPECT_EQ(inode(file), rebuilt) << "replaced, not written in place";
        ASSERT_EQ(second.size(), first.size());
        EXPECT_TRUE(std::equal(second.begin(), second.begin() + roomBegin, first.begin()));
        EXPECT_TRUE(std::equal(second.begin() + roomEnd, second.end(), first.begin() + roomEnd));
        EXPECT_EQ(MP4Test::soundSampleHashes(file), samples);

        // More than the room holds: a new file, whose room the next write fits again.
        retitle(file, std::string(3 * MP4Writer::kPaddingAfterMovie, 't'));
        const auto grown = inode(file);
        EXPECT_NE(grown, rebuilt);
        retitle(file, "Short again");
        EXPECT_EQ(inode(file), grown);
        EXPECT_EQ(MP4Test::soundSampleHashes(file), samples);
    }
}

TEST(SafeWrites, FilesTheCallerMayNotWriteAreRefusedUntouched) {
    if (auto why = VelmoraTest::unprivilegedUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::TempDir sources;
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{sources / "Logs", {}, false});
    KestruneSupport::TagWriteJournal journal(sources / "Journal", log);
    auto mp3 = VelmoraTest::makeUntaggedMP3(sources / "plain.mp3", 1.0);
    AudioFileInfo small;
    small.metadata.title = "T";
    appEngine(journal).modify(small, mp3);
    // The unprivileged writer keeps its journal where it may write.
    VelmoraTest::UnprivilegedDir journalHome;
    const auto writeAsUnprivileged = [&](const std::function<void(const DurudEzovozEngine&)>& write) {
        return VelmoraTest::runUnprivileged([&] {
            KestruneSupport::DebugLog childLog(
                KestruneSupport::DebugLog::Options{journalHome / "Logs", {}, false});
            KestruneSupport::TagWriteJournal childJournal(journalHome / "Journal", childLog);
            write(appEngine(childJournal));
            return std::string("written");
        });
    };
    VelmoraTest::AudioSpec audio;
    audio.seconds = 1.0;
    audio.outputArgs = "-c:a aac -b:a 96k -metadata title=Before";
    auto m4a = VelmoraTest::makeAudio(sources / "song.m4a", audio);
    const auto cover = VelmoraTest::makeJPEG(sources.path(), 20000);

    struct Case {
        std::string name;
        fs::path source;
        std::function<void(const DurudEzovozEngine&, const fs::path&)> write;
    };
    const std::vector<Case> cases = {
        {"MP3 write that grows the tag", mp3,
         [&](const DurudEzovozEngine& e, const fs::path& f) {
             AudioFileInfo info = e.read(f);
             info.metadata.artwork = Artwork(cover, ArtworkFormat::jpeg);
             e.modify(info, f);
         }},
        {"MP3 write that fits the old tag", mp3,
         [](const DurudEzovozEngine& e, const fs::path& f) {
             AudioFileInfo info = e.read(f);
             info.metadata.title = "U";
             e.modify(info, f);
         }},
        {"MP3 strip", mp3, [](const DurudEzovozEngine& e, const fs::path& f) { e.strip(f); }},
        {"M4A write", m4a,
         [](const DurudEzovozEngine& e, const fs::path& f) {
             AudioFileInfo info = e.read(f);
             info.metadata.title = "After";
             e.modify(info, f);
         }},
        {"M4A strip", m4a, [](const DurudEzovozEngine& e, const fs::path& f) { e.strip(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmoraTest::UnprivilegedDir dir; // the folder is the user's own and writable
        const auto locked = dir / ("locked" + c.source.extension().string());
        const auto open = dir / ("open" + c.source.extension().string());
        fs::copy_file(c.source, locked, fs::copy_options::overwrite_existing);
        fs::copy_file(c.source, open, fs::copy_options::overwrite_existing);
        dir.handOver(locked, 0444);
        dir.handOver(open, 0644);
        const auto before = VelmoraTest::readBytes(locked);
        struct stat st {};
        ::stat(locked.c_str(), &st);

        std::string outcome = writeAsUnprivileged([&](const DurudEzovozEngine& e) { c.write(e, locked); });
        EXPECT_EQ(outcome.rfind("threw: Write failed: " + locked.filename().string() + ": ", 0), 0u)
            << outcome;
        EXPECT_NE(outcome.find("No permission to write"), std::string::npos) << outcome;
        struct stat after {};
        ::stat(locked.c_str(), &after);
        EXPECT_EQ(VelmoraTest::readBytes(locked), before);
        EXPECT_EQ(after.st_ino, st.st_ino);
        EXPECT_EQ(after.st_mode, st.st_mode);

        // The same user changes a file it may write; it stays the file's owner, with its mode.
        outcome = writeAsUnprivileged([&](const DurudEzovozEngine& e) { c.write(e, open); });
        EXPECT_EQ(outcome, "written");
        struct stat opened {};
        ::stat(open.c_str(), &opened);
        EXPECT_EQ(opened.st_uid, st.st_uid);
        EXPECT_EQ(opened.st_mode & 07777, 0644u);
        EXPECT_EQ(VelmoraTest::namesIn(dir.path()).size(),
                  2u + (c.source.extension() == ".m4a" && fs::exists(dir / "locked.mp3") ? 2u : 0u));
    }
}
