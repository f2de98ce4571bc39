/*
 * Covers the file actions of the track table, copying to a folder and moving to the Trash, from
 * the context menu to the status shown afterwards. The actions run as jobs, so a test starts one,
 * waits until the table reports none running, and then compares the status, the disk, the model
 * and the database. Pickers and confirmations are answered from queues in the fixture, which a
 * test must fill before it starts the action. The wording of the status is checked separately on
 * made-up outcomes.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "App/Library/ActionStatus.h"
#include "App/Library/TrackTableModel.h"
#include "App/Library/TrackTableView.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/LibraryFilesFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// An outcome with a fresh id and a fixed path, for tests that look at its kind and error alone.
ActionOutcome outcome(ActionOutcome::Kind kind, std::optional<std::string> error = std::nullopt) {
    return ActionOutcome{KestruneSupport::UUID::random(), "/Music/a.mp3", std::nullopt, kind,
                         std::move(error)};
}

// Runs the summary over a table of batches: full success, partial failure, total failure and
// skipped files.
TEST(ActionStatus, SummarisesABatch) {
    using K = ActionOutcome::Kind;
    // One batch and the text expected for it. The verb goes into the title as it stands, so a
    // colon in it is kept: "Moved to Trash:" with three successes gives "Moved to Trash: 3 files".
    struct Case {
        const char* verb;
        std::vector<ActionOutcome> outcomes;
        int total;
        std::optional<std::string> destination;
        const char* title;
        const char* message;
    };
    // The title names the total when something failed: two successes and one failure of 3 give
    // "Copied 2 of 3 files". The destination is mentioned when nothing failed; otherwise the
    // message gives the number of failures and the first error, or "unknown error" when the
    // outcome has none.
    const Case cases[] = {
        {"Moved to Trash:",
         {outcome(K::success), outcome(K::success), outcome(K::success)},
         3,
         {},
         "Moved to Trash: 3 files",
         ""},
        {"Copied", {outcome(K::success)}, 1, "/backup", "Copied 1 file", "Destination: /backup"},
        {"Copied",
         {outcome(K::success), outcome(K::failed, "No such file"), outcome(K::success)},
         3,
         "/b",
         "Copied 2 of 3 files",
         "1 failed.\nFirst error: No such file"},
        {"Moved to Trash:",
         {outcome(K::failed, "gone"), outcome(K::failed, "also gone")},
         2,
         {},
         "Moved to Trash: failed",
         "All 2 files failed.\nFirst error: gone"},
        {"Copied",
         {outcome(K::failed)},
         1,
         "/b",
         "Copied failed",
         "All 1 file failed.\nFirst error: unknown error"},
        // Skipped files count neither way.
        {"Copied",
         {outcome(K::success), outcome(K::skipped, "Conflict at destination")},
         2,
         "/b",
         "Copied 1 file",
         "Destination: /b"},
    };
    for (const auto& c : cases) {
        const ActionBatchResult result{KestruneSupport::UUID::random(), c.outcomes};
        const auto status = ActionStatus::summarise(c.verb, result, c.total, c.destination);
        EXPECT_EQ(status.title, c.title);
        EXPECT_EQ(status.message, c.message);
    }
    const ActionBatchResult one{KestruneSupport::UUID::random(), {outcome(K::success)}};
    // The same batch summarised twice must give two ids, so that a repeated result can be told
    // from the one before it.
    EXPECT_NE(ActionStatus::summarise("Copied", one, 1, {}).id,
              ActionStatus::summarise("Copied", one, 1, {}).id);
}

// Fixture with a table over the fixture's library. XDG_DATA_HOME points into the library's own
// folder, so trashed files land there and not in the user's Trash. The order of the members
// matters: the path comes from files, and the table goes first at the end.
struct TableActions : ::testing::Test {
    VelmoraTest::LibraryFilesFixture files;
    VelmoraTest::ScopedEnvironment dataHome{"XDG_DATA_HOME", (files.library.dir.path() / "data").string()};
    std::unique_ptr<TrackTableView> table;

    void SetUp() override { table = std::make_unique<TrackTableView>(*files.model); }
    // The files are handled by a job off the GUI thread; its result arrives through the event loop.
    void settle() {
        // With no action running the condition already holds, so this also suits the cases where
        // the user declined or cancelled.
        ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return !table->isFileActionRunning(); }));
    }

    // Builds the menu for a position without opening it, and returns its titles with an em dash
    // for a separator. The titles of enabled actions are appended to the list passed in, which is
    // not cleared first. The caller of makeContextMenu owns the menu, hence the unique_ptr.
    QStringList menuTitles(const QPoint& pos, QStringList* enabled = nullptr) {
        std::unique_ptr<QMenu> menu(table->makeContextMenu(pos));
        QStringList titles;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator()) {
                titles << "—";
                continue;
            }
            titles << a->text();
            if (enabled && a->isEnabled())
                *enabled << a->text();
        }
        return titles;
    }
};

TEST_F(TableActions, MenuOffersCopyAndTrashInItsPlace) {
    files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    // Tall enough for three rows to leave free space at the bottom, where the point at y = 390
    // falls outside them.
    table->resize(900, 400);
    table->show();
    VelmoraTest::processEventsUntil([&] { return table->model().rowCount() == 3; });
    QStringList enabled;
    // Outside the rows: the first three are there and disabled; nothing acts on one track.
    EXPECT_EQ(menuTitles(QPoint(5, 390), &enabled),
              (QStringList{"Send to Converter", "Copy to Folder\u2026", "Move to Trash", "—"}));
    EXPECT_TRUE(enabled.isEmpty());
    // With three rows selected the titles of the first three actions carry the count, although the
    // click is on one row.
    table->tree().selectAll();
    const QPoint row = table->tree().visualRect(table->model().index(1, 0)).center();
    EXPECT_EQ(menuTitles(row, &enabled),
              (QStringList{"Send 3 to Converter", "Copy 3 to Folder\u2026", "Move 3 to Trash", "—",
                           "Load in Player", "Reveal in File Manager", "Copy Path"}));
    // Seven entries less the separator. The list was still empty after the first menu, so these
    // six come from the second.
    EXPECT_EQ(enabled.size(), 6);
}

TEST_F(TableActions, CopyReportsEachFileAndChangesNothingInTheLibrary) {
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    // b is still listed but gone from the disk, which makes it the one failure of the batch.
    fs::remove(tracks[1].url());
    const fs::path destination = files.library.folder("copies");
    // Takes the name a.mp3 in the destination beforehand, with content that can be recognised
    // afterwards.
    VelmoraTest::writeBytes(destination / "a.mp3", {1, 2, 3});
    files.library.picks.push_back(destination.string());
    table->presentCopyPicker({tracks[0].id, tracks[1].id, tracks[2].id});
    settle();
    ASSERT_TRUE(table->actionStatus());
    EXPECT_EQ(table->actionStatus()->title, "Copied 2 of 3 files");
    // Only the start is compared, as the rest of the message is the error's own text.
    EXPECT_TRUE(table->actionStatus()->message.starts_with("1 failed.\nFirst error: "))
        << table->actionStatus()->message;
    // The name taken gets a numbered copy; the file that was there stays.
    EXPECT_EQ(VelmoraTest::readBytes(destination / "a.mp3"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_TRUE(fs::exists(destination / "c.mp3"));
    // Copying leaves the library's list alone, even for the file that was found missing.
    EXPECT_EQ(files.model->tracks().size(), 3u);

    // A cancelled picker does nothing.
    table->presentCopyPicker({tracks[0].id});
    settle();
    // The queue of picks was empty this time, so no copy ran and the status is still that of the
    // earlier one.
    EXPECT_EQ(table->actionStatus()->title, "Copied 2 of 3 files");
}

// Asks twice about the same two files. The first answer is no and must leave everything as it was;
// the second is yes, with b deleted in between so that one file succeeds and one fails.
TEST_F(TableActions, TrashAsksFirstRecordsTheOutcomesAndForgetsTheTrashedTracks) {
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    EXPECT_EQ(TrackTableView::trashConfirmTitle(1), "Move 1 file to Trash?");
    EXPECT_EQ(TrackTableView::trashConfirmTitle(2), "Move 2 files to Trash?");

    // Declined: nothing moves.
    files.library.confirms.push_back(false);
    table->confirmTrash({tracks[0].id, tracks[1].id});
    settle();
    ASSERT_EQ(files.library.questions.size(), 1u);
    EXPECT_EQ(files.library.questions.front(),
              "Move 2 files to Trash?\nThis sends the files to your Trash. You can "
              "recover them from Trash until it's emptied.");
    EXPECT_TRUE(fs::exists(tracks[0].url()));
    // A declined question sets no status, as nothing was attempted.
    EXPECT_FALSE(table->actionStatus());

    fs::remove(tracks[1].url());
    files.library.confirms.push_back(true);
    table->confirmTrash({tracks[0].id, tracks[1].id});
    // The action counts as running as soon as the call returns, before the event loop has
    // delivered a result.
    EXPECT_TRUE(table->isFileActionRunning());
    settle();
    ASSERT_TRUE(table->actionStatus());
    EXPECT_EQ(table->actionStatus()->title, "Moved to Trash: 1 of 2 files");
    EXPECT_EQ(table->actionStatus()->message,
              "1 failed.\nFirst error: The file is no longer where it was scanned.");
    EXPECT_FALSE(fs::exists(tracks[0].url()));
    EXPECT_TRUE(fs::exists(files.library.dir.path() / "data" / "Trash" / "files" / "a.mp3"));
    // Only the trashed track leaves the table.
    ASSERT_EQ(files.model->tracks().size(), 2u);
    for (const auto& t : files.model->tracks())
        EXPECT_NE(t.id, tracks[0].id);

    // The log has a single row, for a; the failure of b adds none.
    const auto rows = VelmoraTest::querySQL(files.model->store().persistence()->databaseURL(),
                                            "SELECT action || '|' || original_path FROM action_log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("trash"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(tracks[0].url().string()), std::string::npos) << rows[0];
    // The trashed track keeps its row in the database with a changed status, although it has left
    // the table.
    const auto status =
        VelmoraTest::querySQL(files.model->store().persistence()->databaseURL(),
                              "SELECT status FROM track WHERE id = '" + tracks[0].id.uuidString() + "'");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find("trashed"), std::string::npos) << status[0];
}

// A file rewritten since its scan is not what the user saw in the table: it stays where it is, in
// the table and on disk, and the alert says why.
TEST_F(TableActions, AFileChangedSinceItsScanIsLeftInPlace) {
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3"});
    auto bytes = VelmoraTest::readBytes(tracks[0].url());
    // The added byte changes the file's length, so the file no longer matches what its scan
    // recorded.
    bytes.push_back(0);
    VelmoraTest::writeBytes(tracks[0].url(), bytes);
    // Goes straight to the action without the question, so no answer is queued.
    table->performTrash({tracks[0].id, tracks[1].id});
    settle();
    ASSERT_TRUE(table->actionStatus());
    EXPECT_EQ(table->actionStatus()->title, "Moved to Trash: 1 of 2 files");
    EXPECT_NE(table->actionStatus()->message.find("changed since it was scanned"), std::string::npos)
        << table->actionStatus()->message;
    EXPECT_TRUE(fs::exists(tracks[0].url()));
    EXPECT_FALSE(fs::exists(tracks[1].url()));
    ASSERT_EQ(files.model->tracks().size(), 1u);
    // The track left in the table is the changed one; the untouched b has gone to the Trash.
    EXPECT_EQ(files.model->tracks()[0].id, tracks[0].id);
}

// Without a database the file is still moved and its track still leaves the table. What is lost is
// the record, so the status keeps its title of success and adds a warning, and the debug log notes
// it.
TEST(TableActionsWithoutDatabase, TrashSaysItsOutcomeWasNotRecorded) {
    VelmoraTest::LibraryFilesFixture files(false);
    VelmoraTest::ScopedEnvironment dataHome{"XDG_DATA_HOME", (files.library.dir.path() / "data").string()};
    TrackTableView table(*files.model);
    auto tracks = files.addTracks("mp3", {"a.mp3"});
    table.performTrash({tracks[0].id});
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return !table.isFileActionRunning(); }));
    ASSERT_TRUE(table.actionStatus());
    EXPECT_EQ(table.actionStatus()->title, "Moved to Trash: 1 file");
    EXPECT_EQ(table.actionStatus()->message,
              "The outcome for 1 file could not be recorded in the library; it may "
              "be listed again after the next scan.");
    EXPECT_TRUE(files.model->tracks().empty());
    // The log may hold other lines of this category, so the entry is searched for and not expected
    // at a fixed place.
    bool logged = false;
    for (const auto& line : files.debugLines("fileactions"))
        logged = logged || line.find("outcomes_not_recorded") != std::string::npos;
    EXPECT_TRUE(logged);
}

} // namespace
