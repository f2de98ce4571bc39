/*
 * Runs file actions on real files in temporary folders: naming on a conflict, then copying, moving
 * to a review folder and trashing. The executor takes an action and a list of tracks and gives
 * back one outcome per track, and the tests compare these outcomes with what is on disk
 * afterwards. Failures carry a short text for the user and a separate detail with the system's
 * reason. Tests that need a second filesystem mount a small one and skip themselves where that is
 * not possible.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

#include "KestruneCore/Services/FileActions/ActionExecutor.h"
#include "KestruneCore/Services/FileActions/FilenameConflictResolver.h"
#include "KestruneCore/Services/FileActions/Trash.h"
#include "KestruneSupport/FileReplace.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::folderNames;
using VelmoraTest::readText;
using VelmoraTest::TempDir;

namespace {

// Sets only an id and a path; the file is not read, so the rest of the fingerprint keeps its
// defaults and the path may name a file that does not exist.
Track trackAt(const fs::path& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path.string();
    return t;
}

// Creates missing parent folders first and returns the path, so a test can make a file and keep
// its name in one step.
fs::path writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    KestruneSupport::writeFileAtomically(path, text);
    return path;
}

// Builds the moment from local clock time, so the expected names hold in whatever time zone the
// tests run.
KestruneSupport::Date localDate(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies; 0 would shift summer
    // times by an hour in zones that have it.
    tm.tm_isdst = -1;
    return KestruneSupport::Date{static_cast<double>(std::mktime(&tm))};
}

TEST(FilenameConflictResolver, NamesFollowTheStrategyTable) {
    const KestruneSupport::Date at = localDate(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(FilenameConflictResolver::appendTimestamp("/d", "Song.mp3", at),
              "/d/Song (2024-03-05 14-07-09).mp3");
    // Without an extension the stamp simply ends the name.
    EXPECT_EQ(FilenameConflictResolver::appendTimestamp("/d", "Notes", at), "/d/Notes (2024-03-05 14-07-09)");

    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::string expected;
    };
    // The wanted name is tried first, then (1), (2) and so on until one is free: with "Song.mp3"
    // and "Song (1).mp3" taken the result is "Song (2).mp3", while a taken "Song (1).mp3" alone
    // changes nothing. The number goes before the last dot only, and a leading dot does not start
    // an extension.
    const std::vector<Case> cases = {
        {"Song.mp3", {}, "Song.mp3"},
        {"Song.mp3", {"Song.mp3", "Song (1).mp3"}, "Song (2).mp3"},
        {"Song.mp3", {"Song (1).mp3"}, "Song.mp3"},
        {"Notes", {"Notes"}, "Notes (1)"},
        {"Live.at.home.flac", {"Live.at.home.flac"}, "Live.at.home (1).flac"},
        {".hidden", {".hidden"}, ".hidden (1)"},
    };
    for (const Case& c : cases) {
        // Stands in for the disk by looking the bare file name up in the case's set, so /d need
        // not exist.
        auto exists = [&](const fs::path& p) { return c.taken.count(p.filename().string()) > 0; };
        EXPECT_EQ(FilenameConflictResolver::appendCounter("/d", c.name, exists), fs::path("/d") / c.expected)
            << c.name;
    }
}

TEST(ActionExecutor, EmptyBatchHasAFreshIdAndNoOutcomes) {
    ActionExecutor executor;
    auto a = executor.execute(FileAction::moveToTrash(), {});
    auto b = executor.execute(FileAction::moveToTrash(), {});
    EXPECT_TRUE(a.outcomes.empty());
    EXPECT_NE(a.batchID, b.batchID);
}

TEST(ActionExecutor, StrategiesNameTheDestinationAndEachTrackStandsAlone) {
    TempDir dir;
    // Neither folder exists yet; the move has to create both levels.
    const fs::path review = dir / "review" / "nested";
    auto a = writeText(dir / "a" / "Song.mp3", "A");
    auto b = writeText(dir / "b" / "Song.mp3", "B");
    // Never written to disk, and placed between two good files to show that its failure does not
    // stop the batch.
    auto missing = trackAt(dir / "gone.mp3");
    ActionExecutor executor;

    // Same second, same name: the second move finds the name taken and fails without replacing.
    auto moved = executor.execute(FileAction::moveToReview(review, ConflictStrategy::appendTimestamp),
                                  {trackAt(a), missing, trackAt(b)});
    // Outcomes come in the order of the tracks, which the indexes below rely on.
    ASSERT_EQ(moved.outcomes.size(), 3u);
    EXPECT_EQ(moved.outcomes[0].kind, ActionOutcome::Kind::success);
    EXPECT_EQ(fs::path(*moved.outcomes[0].newPath).parent_path(), review);
    EXPECT_EQ(readText(*moved.outcomes[0].newPath), "A");
    EXPECT_EQ(moved.outcomes[1].kind, ActionOutcome::Kind::failed);
    // The user reads what happened; the system's reason, with the path, goes to the log.
    EXPECT_EQ(moved.outcomes[1].error, "The file is no longer where it was scanned.");
    EXPECT_NE(moved.outcomes[1].detail->find("No such file"), std::string::npos) << *moved.outcomes[1].detail;
    // The stamp has whole seconds, so the clock decides whether the third track meets a taken
    // name; both endings are accepted, but "A" must not be overwritten in either.
    if (moved.outcomes[2].kind == ActionOutcome::Kind::failed) { // both moves within one second
        EXPECT_EQ(moved.outcomes[2].error, "A file with the same name is already in the destination folder.");
        EXPECT_NE(moved.outcomes[2].detail->find("File exists"), std::string::npos)
            << *moved.outcomes[2].detail;
        // The file whose move failed is still at its source.
        EXPECT_EQ(readText(b), "B");
    } else {
        // The clock moved on between the two moves, so the stamps differ and both files arrived.
        EXPECT_NE(moved.outcomes[2].newPath, moved.outcomes[0].newPath);
    }
    EXPECT_EQ(moved.failures().size() + moved.successes().size() + moved.skipped().size(), 3u);
    // The missing track leads the list even if the third one failed too, as it comes earlier in
    // the batch.
    EXPECT_EQ(moved.failures().front().trackID, missing.id);

    // Counter into the file's own folder: "(1)" beside the source, which stays.
    auto c = writeText(dir / "c" / "Track.flac", "C");
    auto copied =
        executor.execute(FileAction::copyToFolder(dir / "c", ConflictStrategy::appendCounter), {trackAt(c)});
    EXPECT_EQ(copied.outcomes[0].newPath, (dir / "c" / "Track (1).flac").string());
    EXPECT_EQ(folderNames(dir / "c"), (std::set<std::string>{"Track.flac", "Track (1).flac"}));

    // Skip: a taken name is skipped and nothing moves.
    auto skipped =
        executor.execute(FileAction::moveToReview(dir / "c", ConflictStrategy::skip), {trackAt(c)});
    EXPECT_EQ(skipped.outcomes[0].kind, ActionOutcome::Kind::skipped);
    EXPECT_EQ(skipped.outcomes[0].error, "Conflict at destination");
    // A skipped track has no new path, so callers must check before reading it.
    EXPECT_FALSE(skipped.outcomes[0].newPath);
    EXPECT_EQ(skipped.skipped().size(), 1u);
    EXPECT_EQ(readText(c), "C");
}

TEST(ActionExecutor, CopyKeepsContentModeAndTime) {
    TempDir dir;
    auto src = writeText(dir / "x.wav", std::string(300000, 'x'));
    ::chmod(src.c_str(), 0640);
    // The first entry is the access time, the second the modification time; its 123 ms show
    // whether a copy keeps fractions of a second.
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 123000000}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    auto result = ActionExecutor().execute(FileAction::copyToFolder(dir / "out", ConflictStrategy::skip),
                                           {trackAt(src)});
    ASSERT_EQ(result.outcomes[0].kind, ActionOutcome::Kind::success) << *result.outcomes[0].error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out" / "x.wav").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    EXPECT_EQ(readText(dir / "out" / "x.wav"), readText(src));
}

// Gives each test a home trash inside its own temporary folder, so the user's real trash is not
// touched. The members depend on each other in declaration order: dataHome is built from dir and
// trash from dataHome, so reordering them would use a member before it is constructed.
class TrashTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dataHome = dir / "xdg";
    Trash trash{Trash::Environment{dataHome, ::getuid()}};

    std::string trashList() {
        // An empty result also stands for a missing tool, so tests ask haveTrashList() before they
        // judge the listing.
        if (VelmoraTest::runCommand("command -v trash-list") != 0)
            return "";
        // The tool gets the same data home as the fixture's trash; otherwise it would list the
        // user's own.
        return VelmoraTest::captureCommand("XDG_DATA_HOME=" + VelmoraTest::shellQuote(dataHome.string()) +
                                           " trash-list 2>/dev/null");
    }
    bool haveTrashList() { return VelmoraTest::runCommand("command -v trash-list") == 0; }
};

TEST_F(TrashTest, HomeTrashKeepsOriginalPathsAndRenamesClashes) {
    auto one = writeText(dir / "one" / "Song name.mp3", "1");
    auto two = writeText(dir / "two" / "Song name.mp3", "2");
    auto plain = writeText(dir / "two" / "Ünïcode #1%.flac", "3");
    auto result = ActionExecutor(trash).execute(FileAction::moveToTrash(),
                                                {trackAt(one), trackAt(two), trackAt(plain)});
    for (const auto& o : result.outcomes)
        ASSERT_EQ(o.kind, ActionOutcome::Kind::success) << o.error.value_or("");
    const fs::path files = dataHome / "Trash" / "files";
    EXPECT_EQ(result.outcomes[0].newPath, (files / "Song name.mp3").string());
    // Clashing names in the trash count from (2), unlike the conflict resolver, which starts at
    // (1).
    EXPECT_EQ(result.outcomes[1].newPath, (files / "Song name (2).mp3").string());
    EXPECT_EQ(readText(files / "Song name (2).mp3"), "2");
    EXPECT_FALSE(fs::exists(one));
    const std::string info = readText(dataHome / "Trash" / "info" / "Song name (2).mp3.trashinfo");
    // A search with rfind from position 0 is a prefix test, which leaves the changing deletion
    // time out. The file name is percent-encoded, but the folder is inserted as it stands, so the
    // temporary path must hold no character that needs encoding.
    EXPECT_EQ(
        info.rfind("[Trash Info]\nPath=" + (dir / "two").string() + "/Song%20name.mp3\nDeletionDate=", 0), 0u)
        << info;

    // The checks on the files themselves have already run by now; only the cross-check with the
    // outside tool is left out.
    if (!haveTrashList())
        GTEST_SKIP() << "trash-cli (trash-list) is not installed: listing not checked";
    const std::string listed = trashList();
    for (const auto& p : {one, two, plain})
        EXPECT_NE(listed.find(p.string()), std::string::npos) << listed;
}

TEST(TrashEnvironment, HomeTrashFollowsXdgDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because a later setenv may overwrite the string getenv returned.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/srv/data home", 1);
    EXPECT_EQ(Trash::currentEnvironment().dataHome, fs::path("/srv/data home"));
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1); // only an absolute path counts
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        EXPECT_EQ(Trash::currentEnvironment().dataHome, fs::path(home) / ".local" / "share");
    }
    // The environment belongs to the whole process, so later tests would see the change; a
    // variable that was unset is removed again, not left empty.
    if (saved)
        ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Trash::currentEnvironment().uid, ::getuid());
}

TEST_F(TrashTest, OtherFilesystemsUseTheirOwnTrash) {
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "stick", 4 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    const fs::path top = mount->path();
    const std::string uid = std::to_string(::getuid());

    auto a = writeText(top / "deep" / "a.mp3", "a");
    auto to = trash.moveToTrash(a);
    // The file stays on its own filesystem, in a folder at the mount's top that carries the user
    // id, and not in the home trash.
    EXPECT_EQ(to, top / (".Trash-" + uid) / "files" / "a.mp3");
    // The path is recorded relative to the mount's top. The 30 characters are 13 for the header
    // line, 16 for the path line and the "D" of the deletion date.
    EXPECT_EQ(readText(top / (".Trash-" + uid) / "info" / "a.mp3.trashinfo").substr(0, 30),
              "[Trash Info]\nPath=deep/a.mp3\nD");
    if (haveTrashList()) {
        EXPECT_NE(trashList().find(a.string()), std::string::npos) << trashList();
    }

    // A sticky shared .Trash is used through the user's own folder in it ...
    fs::create_directory(top / ".Trash");
    ::chmod((top / ".Trash").c_str(), 01777);
    auto b = writeText(top / "b.mp3", "b");
    // With a shared .Trash present it wins over the .Trash-uid folder that the first move already
    // made.
    EXPECT_EQ(trash.moveToTrash(b), top / ".Trash" / uid / "files" / "b.mp3");
    // ... but not through a symbolic link, however sticky its target.
    fs::rename(top / ".Trash", top / "elsewhere");
    // The target keeps its sticky mode from before the rename, so the link is the only thing that
    // differs, and the move falls back to .Trash-uid.
    fs::create_directory_symlink(top / "elsewhere", top / ".Trash");
    auto c = writeText(top / "c.mp3", "c");
    EXPECT_EQ(trash.moveToTrash(c), top / (".Trash-" + uid) / "files" / "c.mp3");
}

TEST_F(TrashTest, NoUsableTrashFailsTheTrackAndDeletesNothing) {
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "stick", 1 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    const fs::path top = mount->path();
    // A plain file occupies the name of the user's trash folder, and no shared .Trash exists, so
    // this mount offers no place to trash to.
    writeText(top / (".Trash-" + std::to_string(::getuid())), "not a folder");
    auto song = writeText(top / "song.mp3", "keep");
    auto result = ActionExecutor(trash).execute(FileAction::moveToTrash(), {trackAt(song)});
    ASSERT_EQ(result.outcomes[0].kind, ActionOutcome::Kind::failed);
    EXPECT_NE(result.outcomes[0].detail->find("No usable trash"), std::string::npos)
        << *result.outcomes[0].detail;
    // No slash means no path in the text the user reads.
    EXPECT_EQ(result.outcomes[0].error->find('/'), std::string::npos) << *result.outcomes[0].error;
    EXPECT_EQ(readText(song), "keep");
    // The home trash is not used as a way out either.
    EXPECT_FALSE(fs::exists(dataHome / "Trash" / "files" / "song.mp3"));
}

TEST(ActionExecutorMounts, MoveAcrossFilesystemsCopiesAndRemovesTheSource) {
    TempDir dir;
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "other", 8 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    // rename() cannot cross filesystems, so the move has to copy these 2 MiB and then remove the
    // source.
    auto src = writeText(dir / "x.mp3", std::string(2 << 20, 'q'));
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 5000000}};
    ::utimensat(AT_FDCWD, src.c_str(), times, 0);
    auto result = ActionExecutor().execute(
        FileAction::moveToReview(mount->path() / "Review", ConflictStrategy::appendCounter), {trackAt(src)});
    ASSERT_EQ(result.outcomes[0].kind, ActionOutcome::Kind::success) << *result.outcomes[0].error;
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(readText(mount->path() / "Review" / "x.mp3"), std::string(2 << 20, 'q'));
    struct stat st {};
    ::stat((mount->path() / "Review" / "x.mp3").c_str(), &st);
    // The copy would otherwise carry the time of the move.
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(folderNames(mount->path() / "Review"), std::set<std::string>{"x.mp3"}); // no temporary left
}

TEST(ActionExecutorMounts, ReadOnlyDestinationFailsItsTracksAndKeepsSources) {
    TempDir dir;
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "ro", 1 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    // Has to be made before the remount, after which nothing can be created here.
    fs::create_directory(mount->path() / "Review");
    if (!mount->remountReadOnly(whyNot))
        GTEST_SKIP() << whyNot;
    auto a = writeText(dir / "a.mp3", "a");
    auto b = writeText(dir / "b.mp3", "b");
    ActionExecutor executor;
    // The first two actions fail on writing into an existing folder, the third on creating its
    // folder. All three use the same two sources, so each must leave them in place for the next.
    for (const FileAction& action :
         {FileAction::moveToReview(mount->path() / "Review", ConflictStrategy::appendCounter),
          FileAction::copyToFolder(mount->path() / "Review", ConflictStrategy::skip),
          FileAction::moveToReview(mount->path() / "New" / "Folder", ConflictStrategy::appendTimestamp)}) {
        auto result = executor.execute(action, {trackAt(a), trackAt(b)});
        ASSERT_EQ(result.failures().size(), 2u);
        // The detail keeps the system's wording, while the user's text names the drive as the
        // cause.
        EXPECT_NE(result.outcomes[0].detail->find("Read-only"), std::string::npos)
            << *result.outcomes[0].detail;
        EXPECT_EQ(result.outcomes[0].error, "The drive is read-only.");
    }
    EXPECT_EQ(readText(a), "a");
    EXPECT_EQ(readText(b), "b");
    // Failed attempts leave no partial or temporary file behind.
    EXPECT_TRUE(folderNames(mount->path() / "Review").empty());
}

} // namespace
