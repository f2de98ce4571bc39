#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <utime.h>

#include "KestruneCore/Services/FileActions/FileActionJob.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/FileURL.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/LibraryStoreFixture.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::readText;

namespace {

struct FileActionJobTest : VelmoraTest::LibraryStoreFixture {
    Trash trash{Trash::Environment{dir / "data", ::getuid()}};

    // A file in the library folder, stored as the scan saw it.
    Track scanned(const std::string& name, const std::string& content) {
        const fs::path path = music() / name;
        KestruneSupport::writeFileAtomically(path, content);
        Track t = VelmoraTest::bareTrack(source.id, path.string());
        t.fingerprint = *FileFingerprint::read(path);
        store.upsertTracks({t});
        return t;
    }

    std::vector<FileActionEvent> drain(FileActionJob& job) {
        std::vector<FileActionEvent> events;
        while (auto e = job.events().next())
            events.push_back(std::move(*e));
        return events;
    }

    std::set<std::string> listedNames() {
        std::set<std::string> names;
        for (const Track& t :
             store.tracks(std::vector<KestruneSupport::UUID>{source.id})) // the lists every tab shows
            names.insert(t.url().filename().string());
        return names;
    }

    std::vector<std::string> query(const std::string& sql) {
        return VelmoraTest::querySQL(dir / "library.sqlite", sql);
    }
};

// One file untouched, one rewritten since its scan (same size, new time), one gone: only the first
// leaves, the others fail with reasons a user can read; the outcome is in the database and the
// trashed track leaves the library's listing.
TEST_F(FileActionJobTest, TrashChecksEachFileAgainstItsScanAndRecordsWhatWent) {
    const Track kept = scanned("kept.mp3", "one");
    const Track changed = scanned("changed.mp3", "two");
    const Track gone = scanned("gone.mp3", "three");
    KestruneSupport::writeFileAtomically(changed.url(), "TWO");
    struct utimbuf later {
        1900000000, 1900000000
    };
    ASSERT_EQ(::utime(changed.url().c_str(), &later), 0);
    fs::remove(gone.url());

    auto job = FileActions(&store, trash, log).start(FileAction::moveToTrash(), {kept, changed, gone});
    const auto events = drain(*job);

    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events[static_cast<std::size_t>(i)].kind, FileActionEvent::Kind::outcome);
        EXPECT_EQ(events[static_cast<std::size_t>(i)].processed, i + 1);
        EXPECT_EQ(events[static_cast<std::size_t>(i)].total, 3);
    }
    EXPECT_EQ(events[0].outcome.kind, ActionOutcome::Kind::success);
    EXPECT_EQ(events[1].outcome.kind, ActionOutcome::Kind::failed);
    EXPECT_EQ(events[1].outcome.error->rfind("The file has changed since it was scanned", 0), 0u);
    EXPECT_EQ(events[2].outcome.error, "The file is no longer where it was scanned.");

    const FileActionSummary& summary = events[3].summary;
    EXPECT_EQ(events[3].kind, FileActionEvent::Kind::finished);
    EXPECT_EQ(summary.kind, FileAction::Case::moveToTrash);
    EXPECT_EQ(summary.succeeded(), 1);
    EXPECT_EQ(summary.failed(), 2);
    EXPECT_EQ(summary.cancelled, 0);
    EXPECT_FALSE(summary.recordError);
    EXPECT_EQ(summary.forget, std::set<KestruneSupport::UUID>{kept.id});

    EXPECT_FALSE(fs::exists(kept.url()));
    EXPECT_EQ(readText(changed.url()), "TWO");
    EXPECT_EQ(readText(*events[0].outcome.newPath), "one");
    EXPECT_EQ(listedNames(), (std::set<std::string>{"changed.mp3", "gone.mp3"}));
    EXPECT_EQ(query("SELECT action || '|' || batch_id FROM action_log"),
              std::vector<std::string>{"trash|" + summary.result.batchID.uuidString()});
    // The user read plain words; the log has the particulars.
    const std::string logged = logText();
    EXPECT_NE(logged.find("file_failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("No such file"), std::string::npos) << logged;
}

// Moves leave every list like the trash does, copies leave nothing; each kind is recorded with the
// job's batch id. Without a store the files still go, and the summary says they were not recorded.
TEST_F(FileActionJobTest, MovesForgetTheirTracksCopiesDoNotAndAMissingStoreIsSaid) {
    struct Case {
        FileAction action;
        bool withStore;
        bool forgets;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {FileAction::copyToFolder(dir / "copies", ConflictStrategy::appendCounter), true, false,
         "copy-folder"},
        {FileAction::moveToReview(dir / "review", ConflictStrategy::appendCounter), true, true,
         "move-review"},
        {FileAction::moveToReview(dir / "review", ConflictStrategy::appendCounter), false, true, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Track a = scanned(fmt::format("a{}.mp3", n), "a");
        const Track b = scanned(fmt::format("b{}.mp3", n), "b");
        ++n;
        auto job = FileActions(c.withStore ? &store : nullptr, trash, log).start(c.action, {a, b});
        const auto events = drain(*job);
        ASSERT_FALSE(events.empty());
        const FileActionSummary& summary = events.back().summary;
        EXPECT_EQ(summary.succeeded(), 2);
        EXPECT_EQ(summary.forget.size(), c.forgets ? 2u : 0u);
        EXPECT_EQ(fs::exists(a.url()), !c.forgets);
        EXPECT_TRUE(fs::exists(*events[0].outcome.newPath));
        EXPECT_EQ(listedNames().count(a.url().filename().string()), c.forgets && c.withStore ? 0u : 1u);
        if (c.logged) {
            EXPECT_FALSE(summary.recordError);
            EXPECT_EQ(
                query(fmt::format("SELECT count(*) FROM action_log WHERE action = '{}' AND batch_id = '{}'",
                                  c.logged, summary.result.batchID.uuidString())),
                std::vector<std::string>{"2"});
        } else {
            ASSERT_TRUE(summary.recordError);
            EXPECT_EQ(*summary.recordError,
                      "The outcomes for 2 files could not be recorded in the library; they "
                      "may be listed again after the next scan.");
        }
    }
}

// Files named in Latin-1, in no encoding at all or with a line feed are copied and trashed like any
// other, and the trash's record gives back the very name they had.
TEST_F(FileActionJobTest, FilesOfAnyNameAreCopiedAndTrashed) {
    for (const auto& name : VelmoraTest::byteNames()) {
        SCOPED_TRACE(name.kind);
        const Track t = scanned(name.stem + ".mp3", "audio");
        const auto copied = drain(
            *FileActions(&store, trash, log)
                 .start(FileAction::copyToFolder(dir / "copies", ConflictStrategy::appendCounter), {t}));
        ASSERT_EQ(copied.size(), 2u);
        EXPECT_EQ(copied[0].outcome.kind, ActionOutcome::Kind::success)
            << copied[0].outcome.error.value_or("");
        EXPECT_EQ(readText(dir / "copies" / (name.stem + ".mp3")), "audio");

        const auto trashed = drain(*FileActions(&store, trash, log).start(FileAction::moveToTrash(), {t}));
        ASSERT_EQ(trashed.size(), 2u);
        EXPECT_EQ(trashed[0].outcome.kind, ActionOutcome::Kind::success)
            << trashed[0].outcome.error.value_or("");
        EXPECT_FALSE(fs::exists(t.url()));
        ASSERT_TRUE(trashed[0].outcome.newPath);
        EXPECT_EQ(readText(*trashed[0].outcome.newPath), "audio");
        const fs::path info = dir / "data" / "Trash" / "info" /
                              (fs::path(*trashed[0].outcome.newPath).filename().string() + ".trashinfo");
        const std::string recorded = readText(info);
        const auto from = recorded.find("Path=") + 5;
        EXPECT_EQ(KestruneSupport::pathFromFileURLString(
                      "file://" + recorded.substr(from, recorded.find('\n', from) - from)),
                  t.url());
    }
}

// A stop before the next file: nothing more is touched and the stream still ends with the summary
// that counts what was never tried.
TEST_F(FileActionJobTest, AStoppedJobEndsWithItsSummary) {
    const Track a = scanned("a.mp3", "a");
    const Track b = scanned("b.mp3", "b");
    KestruneSupport::EventChannel<FileActionEvent> events;
    events.requestStop();
    FileActions(&store, trash, log).run(FileAction::moveToTrash(), {a, b}, events);
    auto only = events.next();
    ASSERT_TRUE(only);
    EXPECT_EQ(only->kind, FileActionEvent::Kind::finished);
    EXPECT_EQ(only->summary.cancelled, 2);
    EXPECT_EQ(only->summary.total, 2);
    EXPECT_TRUE(only->summary.result.outcomes.empty());
    EXPECT_FALSE(events.next());
    EXPECT_TRUE(fs::exists(a.url()));
    EXPECT_TRUE(fs::exists(b.url()));

    // Dropping a running job waits for the file in hand and leaves each file whole, in one place.
    std::vector<Track> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(scanned(fmt::format("m{}.mp3", i), "m"));
    {
        auto job = FileActions(&store, trash, log)
                       .start(FileAction::copyToFolder(dir / "c", ConflictStrategy::skip), many);
    }
    for (const Track& t : many)
        EXPECT_EQ(readText(t.url()), "m");
}

} // namespace
