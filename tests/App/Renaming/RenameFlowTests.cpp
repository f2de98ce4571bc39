/*
 * Takes file renaming from the review through the batch to its undo, mostly on real files in a
 * scratch library. The usual path is: add tracks, write title tags, list the tracks in the model,
 * open the review, apply the ticked plans, then compare the results with the disk, the library and
 * the debug log. Order matters: the review plans from what is there when it opens, so several
 * tests change the disk between review and apply to make single files fail. Undo runs on the
 * records left by earlier writes and renames, newest first. The last tests check error texts,
 * template previews and row looks without touching any file.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QToolButton>

#include "App/Library/LibraryTab.h"
#include "App/Renaming/LibraryUndoCommand.h"
#include "App/Renaming/RenameBulkProgressSheet.h"
#include "App/Renaming/RenameBulkProgressViewModel.h"
#include "App/Renaming/RenameBulkReviewListModel.h"
#include "App/Renaming/RenameBulkReviewModal.h"
#include "App/Renaming/RenameBulkReviewRow.h"
#include "App/Renaming/RenameFlowController.h"
#include "App/Renaming/RenameTemplateEditor.h"
#include "App/Tagging/TagFileEvents.h"
#include "App/Shell/MainWindow.h"
#include "KestruneCore/Services/Renaming/RenameErrorDetail.h"
#include "KestruneSupport/FileOps.h"
#include "tests/App/LibraryFilesFixture.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::HeldWriteLock;
using VelmoraTest::processEventsUntil;
using VelmoraTest::querySQL;

namespace {

// One keystroke, as the user types it.
void type(QWidget& widget, int key, const QString& text = QString()) {
    // sendEvent delivers at once, so the widget has handled the key when this returns, and callers
    // can check the labels without running the event loop. Press and release both go to the given
    // widget, whether it has the focus or not.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(&widget, &release);
}

// The outcomes a command reports, in order.
struct Outcomes {
    // The lambda holds this object's address and the connection has no receiver, so an Outcomes
    // must stay in place while the command can still report.
    explicit Outcomes(LibraryUndoCommand& command) {
        QObject::connect(&command, &LibraryUndoCommand::finished,
                         [this](const QString& text) { texts.push_back(text); });
    }
    int count() const { return static_cast<int>(texts.size()); }
    std::vector<QString> texts;
};

// Holds a library with files, a shown window for the sheets and the controller under test. The
// helpers are meant to be called in order: title() before files.list(), then openReview(), then
// apply().
struct Renames : ::testing::Test {
    VelmoraTest::LibraryFilesFixture files;
    QWidget window;
    std::unique_ptr<RenameFlowController> flow;

    void SetUp() override {
        window.resize(1200, 800);
        window.show();
        flow = std::make_unique<RenameFlowController>(appContextOf(*files.model, files.environment.get()),
                                                      updatingList(*files.model), &window);
        // Leaves the unique_ptr as the sole owner, since a QObject that has a parent is deleted by
        // that parent as well.
        flow->setParent(nullptr);
    }
    // The controller goes first, while the window and the model it was built on still exist.
    void TearDown() override { flow.reset(); }

    // Gives the file a title tag, as the review reads it.
    void title(Track& track, const std::string& title) {
        // Written through the environment's own tagging service, so the write also counts as an
        // action that can be undone; the undo test below relies on that.
        files.environment->service()->write(TagWriteRequest{.title = title}, track.url(),
                                            toPolicySet(SafetyPreset::aggressive));
        // Writing the tag changes the file, so the fingerprint taken when the track was added no
        // longer describes it. Tests list their tracks after this call, which puts the fresh
        // fingerprint into the library.
        track.fingerprint = *FileFingerprint::read(track.url());
    }
    RenameBulkReviewModal& openReview() {
        // Starts the flow on every track the model lists, so files.list() has to come first. The
        // sheet appears some time later, through the event loop.
        flow->startRenameFlow(files.model->tracks());
        EXPECT_TRUE(processEventsUntil([&] { return flow->reviewSheet() != nullptr; }));
        return *flow->reviewSheet();
    }
    RenameBulkProgressViewModel& apply(RenameBulkReviewModal& review) {
        // The progress sheet exists as soon as the click returns, but the batch itself runs on, so
        // this waits for the complete phase. The returned model belongs to the flow: read it
        // before Done ends the flow.
        review.applyButton().click();
        EXPECT_TRUE(flow->progressSheet());
        EXPECT_TRUE(processEventsUntil(
            [&] { return flow->progressModel()->phase() == RenameBulkProgressViewModel::Phase::complete; },
            30));
        return *flow->progressModel();
    }
    std::set<std::string> namesIn(const fs::path& dir) {
        // A set, because a directory is listed in no fixed order.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(Renames, ReviewOfTenPlansThenApplyRenamesAndTheTableFollows) {
    // Three groups: w1 to w6 get new titles and will be renamed; the two Noop files have no title,
    // so "{title}" gives back their own names; c1 and c2 get titles whose file names are already
    // taken.
    auto tracks = files.addTracks("mp3", {"w1.mp3", "w2.mp3", "w3.mp3", "w4.mp3", "w5.mp3", "w6.mp3",
                                          "Noop 1.mp3", "Noop 2.mp3", "c1.mp3", "c2.mp3"});
    for (int i = 0; i < 6; ++i)
        title(tracks[static_cast<std::size_t>(i)], "Song " + std::to_string(i + 1));
    title(tracks[8], "Taken 1");
    title(tracks[9], "Taken 2");
    // These two files are on disk but not among the listed tracks, so the conflicts come from
    // looking at the folder and not from comparing the plans.
    VelmoraTest::writeBytes(files.music() / "Taken 1.mp3", {1});
    VelmoraTest::writeBytes(files.music() / "Taken 2.mp3", {2});
    files.list(tracks);

    auto& review = openReview();
    EXPECT_EQ(review.windowModality(), Qt::WindowModal);
    EXPECT_EQ(review.editor().field().text(), "{title}");
    EXPECT_TRUE(review.editor().chips().front()->isChecked());
    EXPECT_EQ(review.editor().previewLabel().text(), "\u2192 Song 1.mp3");
    // Files that need no change are hidden at first: 10 plans less 2 leave 8 rows, of which 6 can
    // be applied and 2 are conflicts.
    EXPECT_EQ(review.showingLabel().text(), "Showing 8 of 10");
    EXPECT_EQ(review.applyButton().text(), "Apply 6");
    EXPECT_EQ(review.applyButton().toolTip(), "Rename the 6 selected files");
    // With these rows shown all 10 are visible; hiding the 2 conflicts next gives 8 again, this
    // time 6 renames and 2 unchanged files.
    review.showNoops().click();
    EXPECT_EQ(review.showingLabel().text(), "Showing 10 of 10");
    review.showConflicts().click();
    EXPECT_EQ(review.showingLabel().text(), "Showing 8 of 10");
    for (int row = 0; row < review.model().visibleCount(); ++row)
        EXPECT_NE(review.model().itemAt(row).plan.status.kind, RenamePlanStatus::Kind::conflict);
    // Back to the opening filters. The rows are then six renames followed by c1 and c2, so row 7
    // is c2.
    review.showNoops().click();
    review.showConflicts().click();
    // A conflict row says why, and cannot be ticked.
    const auto& conflict = review.model().itemAt(7).plan;
    ASSERT_EQ(conflict.status.kind, RenamePlanStatus::Kind::conflict);
    const auto look = RenameBulkReviewRow::look(conflict);
    EXPECT_EQ(look.tooltip, "Another file already exists: Taken 2.mp3");
    EXPECT_EQ(look.reason, "Target exists: Taken 2.mp3");
    // setData returns false to say that the tick was refused.
    EXPECT_FALSE(review.model().setData(review.model().index(7), Qt::Checked, Qt::CheckStateRole));

    // Unticking, then one keystroke and its undo: every plan that will rename is ticked again.
    review.model().setData(review.model().index(0), Qt::Unchecked, Qt::CheckStateRole);
    review.model().setData(review.model().index(1), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(review.applyButton().text(), "Apply 4");
    // End puts the cursor behind "{title}", so the "!" that follows is added at the end of the
    // template.
    type(review.editor().field(), Qt::Key_End);
    type(review.editor().field(), Qt::Key_Exclam, "!");
    EXPECT_FALSE(review.editor().chips().front()->isChecked());
    EXPECT_EQ(review.editor().previewLabel().text(), "\u2192 Song 1!.mp3");
    // The added "!" changes every target: "Song 1!.mp3", "Noop 1!.mp3" and "Taken 1!.mp3" are all
    // free, so the unchanged files and the conflicts turn into renames too, 10 in all.
    EXPECT_EQ(review.applyButton().text(), "Apply 10");
    type(review.editor().field(), Qt::Key_Backspace);
    // 6 and not 4: the two rows unticked before the keystroke do not stay unticked once the
    // template has changed.
    EXPECT_EQ(review.applyButton().text(), "Apply 6");
    EXPECT_TRUE(review.editor().chips().front()->isChecked());
    review.deselectAllButton().click();
    EXPECT_FALSE(review.applyButton().isEnabled());
    EXPECT_EQ(review.applyButton().toolTip(), "Select at least one row that can be renamed");
    // Ticks the rows that can be renamed. The conflicts are visible too but stay out, as the 6
    // successes below show.
    review.selectAllVisibleButton().click();

    auto& progress = apply(review);
    EXPECT_EQ(progress.successCount(), 6);
    EXPECT_EQ(flow->progressSheet()->titleLabel().text(), "Rename complete");
    EXPECT_EQ(flow->progressSheet()->countsLabel().text(), "6 succeeded \u00B7 0 failed");
    const auto names = namesIn(files.music());
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(names.contains("Song " + std::to_string(i) + ".mp3")) << i;
    EXPECT_TRUE(names.contains("Noop 1.mp3"));
    // The conflict was never part of the batch, so c1 keeps its name and is not counted as failed.
    EXPECT_TRUE(names.contains("c1.mp3"));
    // The table shows the new names without a rescan.
    ASSERT_TRUE(processEventsUntil([&] {
        return files.model->track(tracks[0].id)->fingerprint.absolutePath ==
               (files.music() / "Song 1.mp3").string();
    }));
    const auto lines = files.debugLines("rename");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[rename] OK | new=Song 1.mp3 old=w1.mp3"), lines.end());
    // Done closes the sheet and ends the flow, after which flow() is null.
    flow->progressSheet()->doneButton().click();
    EXPECT_FALSE(flow->flow());
}

TEST_F(Renames, TemplatesTakeTheLibrarysTagsForFilesWhoseTagsAreNotRead) {
    std::vector<Track> tracks;
    for (const std::string kind : {"ogg", "opus", "wav", "aiff"})
        tracks.push_back(files.addTracks(kind, {"take." + kind}).front());
    for (auto& t : tracks) {
        // Set on the track alone and not written to the file, so the names below can get these
        // values from the library and from nowhere else.
        t.tags.artist = "Aurel";
        // extension() includes the dot, which substr(1) drops: "take.ogg" gets the title "Night
        // ogg". Different titles also keep the four targets apart.
        t.tags.title = "Night " + t.url().extension().string().substr(1);
    }
    files.list(tracks);
    auto& review = openReview();
    review.editor().chips().at(1)->click(); // Artist + Title
    EXPECT_EQ(review.editor().field().text(), "{artist} - {title}");
    // Compared as a set, so the order of the rows does not matter.
    std::set<std::string> names;
    for (int row = 0; row < review.model().visibleCount(); ++row)
        names.insert(review.model().itemAt(row).plan.newURL.filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Aurel - Night ogg.ogg", "Aurel - Night opus.opus",
                                            "Aurel - Night wav.wav", "Aurel - Night aiff.aiff"}));
}

TEST_F(Renames, ASourceDeletedAfterTheReviewFailsWithItsPathAndTheBatchGoesOn) {
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    title(tracks[0], "A");
    title(tracks[1], "B");
    title(tracks[2], "C");
    files.list(tracks);
    auto& review = openReview();
    // Removed after the plans were made, so B is still ticked and its absence comes to light only
    // when the batch reaches it.
    fs::remove(tracks[1].url());
    auto& progress = apply(review);
    ASSERT_EQ(progress.results().size(), 3u);
    // The results keep the order of the plans: 0 is A, 1 is the missing B and 2 is C. C's success
    // shows that the failure before it did not stop the batch.
    EXPECT_TRUE(progress.results()[0].succeeded());
    EXPECT_TRUE(progress.results()[2].succeeded());
    const auto& failed = std::get<RenameBulkProgressViewModel::Failure>(progress.results()[1].kind);
    EXPECT_EQ(failed.reason, "The file is no longer where it was scanned.");
    // The result carries the id of its review item, which ties a failure back to the row it came
    // from.
    EXPECT_EQ(progress.results()[1].id, review.model().review().items()[1].id());
    // The log keeps the case with the path.
    const auto lines = files.debugLines("rename");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[rename] FAILED | new=B.mp3 old=b.mp3 reason=sourceMissingAtExec(path: \"" +
                            tracks[1].url().string() + "\")"),
              lines.end());
    EXPECT_EQ(flow->progressSheet()->countsLabel().text(), "2 succeeded \u00B7 1 failed");
}

TEST_F(Renames, AFolderThatTurnedReadOnlyAfterTheReviewFailsItsFilesOnly) {
    const fs::path locked = files.library.dir.path() / "Locked";
    VelmoraTest::ScopedTmpfs mount(locked, "size=4m");
    // Mounting a tmpfs may not be possible where the tests run; the test is then skipped with the
    // reason.
    if (!mount.unavailable().empty())
        GTEST_SKIP() << mount.unavailable();
    auto tracks = files.addTracks("mp3", {"a.mp3", "b.mp3", "c.mp3"});
    // The first and third file go to the mounted folder and the second stays in the music folder,
    // so one batch covers both. They are copied and removed because a rename cannot cross file
    // systems.
    for (std::size_t i : {0u, 2u}) {
        fs::copy_file(tracks[i].url(), locked / tracks[i].url().filename());
        fs::remove(tracks[i].url());
        tracks[i].fingerprint = *FileFingerprint::read(locked / tracks[i].url().filename());
    }
    title(tracks[0], "A");
    title(tracks[1], "B");
    title(tracks[2], "C");
    files.list(tracks);
    auto& review = openReview();
    EXPECT_EQ(review.applyButton().text(), "Apply 3");
    // Has to come after the titles are written, which needs a writable folder, and after the
    // review, which counted all three as ready to rename.
    ASSERT_TRUE(mount.remountReadOnly());
    auto& progress = apply(review);
    ASSERT_EQ(progress.results().size(), 3u);
    EXPECT_FALSE(progress.results()[0].succeeded());
    EXPECT_TRUE(progress.results()[1].succeeded());
    EXPECT_FALSE(progress.results()[2].succeeded());
    const auto& failed = std::get<RenameBulkProgressViewModel::Failure>(progress.results()[0].kind);
    EXPECT_EQ(failed.reason, "The file could not be renamed: the disk is read-only.");
    // Both files still have their old names and nothing else is in the folder, so the failed
    // renames left no extra file behind.
    EXPECT_EQ(namesIn(locked), (std::set<std::string>{"a.mp3", "c.mp3"}));
    EXPECT_TRUE(fs::exists(files.music() / "B.mp3"));
    // The library still lists the files where they are.
    processEventsUntil([] { return false; }, 0.2);
    EXPECT_EQ(files.model->track(tracks[0].id)->fingerprint.absolutePath, tracks[0].url().string());
    // The model's copy was checked above; this reads the rows from the database, so a new path
    // saved there for a file that did not move would show up as well.
    const auto stored = files.model->store().persistence()->tracks(files.sourceID);
    for (const auto& t : stored) {
        if (t.id == tracks[0].id) {
            EXPECT_EQ(t.fingerprint.absolutePath, tracks[0].url().string());
        }
    }
}

// A failed rename's row says what happened in plain words; the debug log keeps the error's case
// with its value, quoted and escaped.
TEST(RenameErrorTexts, RowsReadPlainlyAndTheLogNamesTheCase) {
    const std::string nasty = std::string("/Music/it's \"x\"\\y\n") + '\x1b' + "z.mp3";
    // Each case throws its own error, because the errors have different types. The first text is
    // what the row shows, the second what the debug log gets.
    struct Case {
        std::function<void()> thrower;
        std::string text;
        std::string detail;
    };
    const Case cases[] = {
        {[] { throw RenameExecutorError::sourceMissingAtExec("/Music/a.mp3"); },
         "The file is no longer where it was scanned.", "sourceMissingAtExec(path: \"/Music/a.mp3\")"},
        {[&] { throw RenameExecutorError::sourceMissingAtExec(nasty); },
         "The file is no longer where it was scanned.",
         "sourceMissingAtExec(path: \"/Music/it\\'s \\\"x\\\"\\\\y\\n\\u{1B}z.mp3\")"},
        {[] { throw RenameExecutorError::targetExistsAtExec("/Music/B.mp3"); },
         "A file with the new name is already in the folder, so this one keeps its name.",
         "targetExistsAtExec(path: \"/Music/B.mp3\")"},
        {[] { throw RenameExecutorError::fileChangedAtExec("/Music/a.mp3"); },
         "The file or its folder changed after the names were reviewed, so it keeps its name. Review the "
         "names "
         "again.",
         "fileChangedAtExec(path: \"/Music/a.mp3\")"},
        {[] { throw RenameExecutorError::fileMoveFailed("Permission denied\t(13)", EACCES); },
         "The file could not be renamed: you are not allowed to change the file or its folder.",
         "fileMoveFailed(reason: \"Permission denied\\t(13)\")"},
        {[] { throw RenameExecutorError::fileMoveFailed("odd"); },
         "The file could not be renamed; the details are in the debug log.",
         "fileMoveFailed(reason: \"odd\")"},
        {[] { throw RenameExecutorError::dbUpdateFailed("disk I/O error", true); },
         "The library could not be updated, so the file keeps its old name.",
         "dbUpdateFailed(reason: \"disk I/O error\")"},
        {[] {
             // The flag decides the wording. With true, in the case above, the file is back under
             // its old name; with false it keeps the new name while the library lists the old one,
             // so the user is told to scan again.
             throw RenameExecutorError::dbUpdateFailed("disk I/O error; moving the file back failed", false);
         },
         "The file has its new name, but the library could not be updated and still lists the old one. Scan "
         "its "
         "folder again.",
         "dbUpdateFailed(reason: \"disk I/O error; moving the file back failed\")"},
        {[] {
             throw RenameExecutorError::planNotApplicable(RenamePlanStatus::of(RenamePlanStatus::Kind::noop));
         },
         "The file already has this name.", "planNotApplicable(status: KestruneCore.RenamePlanStatus.noop)"},
        {[] { throw RenameExecutorError::planNotApplicable(RenamePlanStatus::conflict("/Music/B.mp3")); },
         "A file with the new name is already in the folder, so this one keeps its name.",
         "planNotApplicable(status: KestruneCore.RenamePlanStatus.conflict(existingURL: "
         "file:///Music/B.mp3))"},
        {[] {
             throw RenameExecutorError::planNotApplicable(
                 RenamePlanStatus::of(RenamePlanStatus::Kind::sanitizedToEmpty));
         },
         "The new name would be empty without the characters a file name cannot hold.",
         "planNotApplicable(status: KestruneCore.RenamePlanStatus.sanitizedToEmpty)"},
        {[] {
             // This is not a rename error, yet the row reads the same as for a failed move with
             // EACCES, since the error code picks the text. The log gets the message as it is,
             // with no case name around it.
             throw KestruneSupport::FileOpError("Cannot read \"/Music/a.mp3\": Permission denied", EACCES,
                                                "/Music/a.mp3");
         },
         "The file could not be renamed: you are not allowed to change the file or its folder.",
         "Cannot read \"/Music/a.mp3\": Permission denied"},
        {[] { throw std::runtime_error("SQLite error 10: disk I/O error"); },
         "The file could not be renamed; the details are in the debug log.",
         "SQLite error 10: disk I/O error"},
    };
    for (const auto& c : cases) {
        // Caught as the common base class, so both functions have to find out the actual type
        // themselves. A case that throws nothing counts as a failure.
        try {
            c.thrower();
            ADD_FAILURE();
        } catch (const std::exception& e) {
            SCOPED_TRACE(c.detail);
            EXPECT_EQ(RenameBulkProgressViewModel::reasonText(e), c.text);
            EXPECT_EQ(renameErrorDetail(e), c.detail);
        }
    }
}

TEST_F(Renames, CancelDuringTheThirdOfFiveFinishesItAndStops) {
    auto tracks = files.addTracks("mp3", {"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"});
    std::vector<RenamePlanner::Input> inputs;
    for (auto& t : tracks)
        inputs.push_back({t, ReadTags{.title = "New " + t.url().stem().string()}});
    // Planned straight from the tags given above and not from the files: "3.mp3" becomes "New
    // 3.mp3".
    const auto plans = RenamePlanner::plan(inputs, FilenameTemplate{"{title}"});
    // Guards calls, held and released, which the batch's thread and the test's thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool held = false, released = false;
    RenameLogRepository log(files.model->store().persistence()->dbPool());
    RenameExecutor executor(*files.model->store().persistence(), log,
                            [&](const KestruneSupport::UUID&, const fs::path&, const FileFingerprint&) {
                                std::unique_lock lock(mutex);
                                // Blocks the batch inside the third file until the test lets it
                                // go. The wait gives up the mutex meanwhile, so the test can see
                                // held and set released.
                                if (++calls == 3) {
                                    held = true;
                                    changed.notify_all();
                                    changed.wait(lock, [&] { return released; });
                                }
                            });
    RenameBulkProgressViewModel vm(executor, *files.library.log);
    RenameBulkProgressSheet sheet(vm, plans, &window);
    // Building the sheet starts nothing; present() starts the batch, and the total becomes 5.
    EXPECT_EQ(sheet.progressLabel().text(), "0 of 0");
    sheet.present();
    EXPECT_EQ(vm.totalCount(), 5);
    ASSERT_TRUE(processEventsUntil([&] {
        std::lock_guard lock(mutex);
        return held;
    }));
    EXPECT_TRUE(sheet.cancelButton().isVisible());
    // Clicked while the third file is held. Were the batch released first, the fourth file could
    // begin before the cancel arrived.
    sheet.cancelButton().click();
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(
        processEventsUntil([&] { return vm.phase() == RenameBulkProgressViewModel::Phase::complete; }));
    // The file in progress is finished and counted, and the next is not begun. The total stays 5,
    // so the sheet can still show how much was planned.
    EXPECT_EQ(vm.processedCount(), 3);
    EXPECT_EQ(vm.totalCount(), 5);
    EXPECT_EQ(vm.successCount(), 3);
    EXPECT_TRUE(sheet.doneButton().isVisible());
    EXPECT_EQ(sheet.countsLabel().text(), "3 succeeded \u00B7 0 failed");
    EXPECT_TRUE(fs::exists(files.music() / "4.mp3"));
    EXPECT_TRUE(fs::exists(files.music() / "New 3.mp3"));
    // One batch per model.
    vm.start(plans);
    EXPECT_EQ(vm.totalCount(), 5);
    sheet.dismiss();
}

TEST_F(Renames, OnAnExfatStickCaseOnlyChangesWorkAndConflictsAreKept) {
    std::string whyNot;
    auto stick = VelmoraTest::ScratchMount::exfatFuse(files.library.dir.path() / "stick",
                                                      files.library.dir.path() / "img", whyNot);
    // The exFAT image may not be mountable on this machine; whyNot then holds the reason for the
    // skip.
    if (!stick)
        GTEST_SKIP() << whyNot;
    auto tracks = files.addTracks("mp3", {"song.mp3", "b.mp3", "c.mp3"});
    // Moves each file onto the stick by copy and remove, as it is another file system, and reads
    // the fingerprint there, so that url() points to the new place.
    for (auto& t : tracks) {
        fs::copy_file(t.url(), stick->path() / t.url().filename());
        fs::remove(t.url());
        t.fingerprint = *FileFingerprint::read(stick->path() / t.url().filename());
    }
    // exFAT ignores case, so the target "other.mp3" for b.mp3 is this file. On a file system that
    // tells case apart the name would be free.
    VelmoraTest::writeBytes(stick->path() / "Other.mp3", {1});
    title(tracks[0], "Song");
    title(tracks[1], "other");
    title(tracks[2], "Late");
    files.list(tracks);
    auto& review = openReview();
    review.showNoops().click();
    ASSERT_EQ(review.model().review().items().size(), 3u);
    // Song.mp3 seems to exist already, but it is the file song.mp3 itself, so this is a rename and
    // no conflict.
    EXPECT_EQ(review.model().review().items()[0].plan.status.kind, RenamePlanStatus::Kind::willRename);
    EXPECT_EQ(review.model().review().items()[1].plan.status.kind, RenamePlanStatus::Kind::conflict);
    EXPECT_EQ(review.applyButton().text(), "Apply 2");
    // The name Late takes is claimed by another file after the review.
    VelmoraTest::writeBytes(stick->path() / "late.mp3", {2});
    auto& progress = apply(review);
    // Two results for three files, as the conflict was never ticked: 0 is Song, 1 is Late.
    ASSERT_EQ(progress.results().size(), 2u);
    EXPECT_TRUE(progress.results()[0].succeeded());
    const auto& failed = std::get<RenameBulkProgressViewModel::Failure>(progress.results()[1].kind);
    EXPECT_EQ(failed.reason,
              "A file with the new name is already in the folder, so this one keeps its name.");
    // Looks at the names as the folder lists them. Asking whether song.mp3 exists would say yes
    // for Song.mp3 too on this file system.
    const auto names = namesIn(stick->path());
    EXPECT_TRUE(names.contains("Song.mp3"));
    EXPECT_FALSE(names.contains("song.mp3"));
    EXPECT_TRUE(names.contains("c.mp3"));
    // The other file still has its single byte, so the refused rename did not overwrite it.
    EXPECT_EQ(VelmoraTest::readBytes(stick->path() / "late.mp3"), (std::vector<std::uint8_t>{2}));
}

TEST(RenamesWithoutDatabase, ApplyingSaysRenamingIsUnavailableAndRenamesNothing) {
    // The false leaves the library without a database. The Renames fixture builds its files with
    // the default, so this test makes its own window and controller.
    VelmoraTest::LibraryFilesFixture files(false);
    QWidget window;
    RenameFlowController flow(appContextOf(*files.model, files.environment.get()), updatingList(*files.model),
                              &window);
    auto tracks = files.addTracks("mp3", {"a.mp3"});
    flow.startRenameFlow(files.model->tracks());
    ASSERT_TRUE(processEventsUntil([&] { return flow.reviewSheet() != nullptr; }));
    auto& review = *flow.reviewSheet();
    // setText does not count as an edit by the user, so the signal is sent by hand to make new
    // plans. With "{title}" the untagged a.mp3 would keep its name and Apply would have nothing to
    // do.
    review.editor().field().setText("x");
    emit review.editor().templateEdited("x");
    ASSERT_TRUE(review.applyButton().isEnabled());
    review.applyButton().click();
    // The click opens a sheet with the explanation in place of the progress sheet, and a.mp3 stays
    // where it is.
    ASSERT_TRUE(flow.sheet());
    auto* text = flow.sheet()->findChild<QLabel*>("unavailableText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "Rename unavailable \u2014 local database failed to open.");
    EXPECT_TRUE(fs::exists(tracks[0].url()));
    for (auto* b : flow.sheet()->findChildren<QPushButton*>())
        if (b->text() == "Close")
            b->click();
    EXPECT_FALSE(flow.flow());
}

TEST_F(Renames, UndoCommandTakesBackTheNewestRenameThenTheTagWriteAndLogsEach) {
    auto tracks = files.addTracks("mp3", {"a.mp3"});
    // Taken before the tag write, so the undo at the end can be checked byte by byte.
    const auto original = VelmoraTest::readBytes(tracks[0].url());
    title(tracks[0], "Alpha"); // the older action: a tag write
    files.list(tracks);
    auto& review = openReview();
    apply(review);
    flow->progressSheet()->doneButton().click();
    ASSERT_TRUE(fs::exists(files.music() / "Alpha.mp3"));

    LibraryUndoCommand undo(appContextOf(*files.model, files.environment.get()), updatingList(*files.model));
    Outcomes finished(undo);
    // Views showing the file's tags hear of the tag undo, and only of it.
    std::vector<std::string> announced;
    // The sender is shared and outlives this test, so undo is given as the context object: the
    // connection ends with it.
    QObject::connect(&TagFileEvents::shared(), &TagFileEvents::tagsChanged, &undo,
                     [&](const QByteArray& path) { announced.push_back(path.toStdString()); });
    undo.run();
    // Called while the first may still be under way. It is neither dropped nor run at the same
    // time: the first run takes back the rename and the second the tag write.
    undo.run(); // the second runs after the first
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 2; }, 30));
    EXPECT_EQ(finished.texts[0], "Undid the rename: the file is a.mp3 again.");
    EXPECT_TRUE(finished.texts[1].startsWith("Undid the tag write to a.mp3"));
    // The local track still has its old path, because the rename changed the model's copy and not
    // this one. Both checks thus look for a.mp3.
    EXPECT_EQ(VelmoraTest::readBytes(tracks[0].url()), original);
    EXPECT_EQ(files.model->track(tracks[0].id)->fingerprint.absolutePath, tracks[0].url().string());
    // A single entry: undoing the rename announces nothing, and the tag undo names the path the
    // file has by then.
    EXPECT_EQ(announced, std::vector<std::string>{tracks[0].url().string()});
    undo.run();
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 3; }, 30));
    EXPECT_EQ(finished.texts[2], "Nothing to undo.");
    // The whole list is compared, so an additional line, or the three in another order, would
    // fail.
    EXPECT_EQ(files.debugLines("undo"),
              (std::vector<std::string>{"[undo] rename undone | restored=a.mp3",
                                        "[undo] tag_write undone | fields=1 file=a.mp3",
                                        "[undo] nothing to undo"}));
}

// "Move Aside and Start a New Library" waits for an undo under way: the undo ends in the library it
// started in (the file has its old name, the record of the rename is gone), never in a closed store.
TEST_F(Renames, MovingTheLibraryAsideWaitsForTheUndoUnderWay) {
    auto tracks = files.addTracks("mp3", {"a.mp3"});
    title(tracks[0], "Alpha");
    files.list(tracks);
    apply(openReview());
    flow->progressSheet()->doneButton().click();
    ASSERT_TRUE(fs::exists(files.music() / "Alpha.mp3"));
    const fs::path database = files.library.dir.path() / "library.sqlite";
    // Shows that the record exists before the undo, so that the 0 at the end means it was removed.
    ASSERT_EQ(querySQL(database, "SELECT COUNT(*) FROM rename_log").at(0), "1");

    LibraryUndoCommand undo(appContextOf(*files.model, files.environment.get()), updatingList(*files.model));
    Outcomes finished(undo);
    fs::path movedTo;
    {
        // The undo's write to the library waits for this lock, inside the store when it closes.
        HeldWriteLock lock(database, std::chrono::milliseconds(600));
        undo.run();
        // Gives the undo time to start and reach the held lock. The wait is well below the lock's
        // 600 ms, and the next line makes sure that the undo has not ended before the library is
        // moved.
        processEventsUntil([] { return false; }, 0.2);
        ASSERT_TRUE(undo.isRunning());
        // Must not return the store to a closed state under the undo: the library may be moved
        // once the undo has finished its write.
        movedTo = files.model->moveDamagedLibraryAside();
    }
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 1; }, 30));
    EXPECT_EQ(finished.texts[0], "Undid the rename: the file is a.mp3 again.");
    EXPECT_TRUE(fs::exists(tracks[0].url()));
    // Asks the database at its new place, since that is the library the undo started in.
    EXPECT_EQ(querySQL(movedTo, "SELECT COUNT(*) FROM rename_log").at(0), "0");
}

TEST(UndoWithoutDatabase, SaysWhyNothingCanBeUndoneAndWritesNoUndoLine) {
    VelmoraTest::LibraryFilesFixture files(false);
    auto tracks = files.addTracks("mp3", {"a.mp3"});
    // Tags can be written without a database, but then no record is kept that an undo could use.
    files.environment->service()->write(TagWriteRequest{.bpm = 120.0}, tracks[0].url(),
                                        toPolicySet(SafetyPreset::recommended));
    LibraryUndoCommand undo(appContextOf(*files.model, files.environment.get()), updatingList(*files.model));
    Outcomes finished(undo);
    undo.run();
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 1; }, 30));
    EXPECT_TRUE(finished.texts[0].startsWith("Nothing can be undone: the library database is unavailable"))
        << finished.texts[0].toStdString();
    EXPECT_TRUE(files.debugLines("undo").empty());
    // The tag has the written value, so the refused undo did not touch the file.
    EXPECT_EQ(files.environment->service()->read(tracks[0].url()).bpm, 120.0);
}

} // namespace

namespace {

// Makes a track with no file behind it, which is enough here because the preview and the planner
// work from the path and the values. The 124.0 shows up as "124" for {bpm}.
Track trackAt(const std::string& path) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    t.fingerprint.absolutePath = path;
    t.bpm = 124.0;
    return t;
}

TEST(RenameTemplateEditor, PreviewsTheNameThePlannerWouldGive) {
    struct Case {
        const char* templateText;
        const char* path;
        std::optional<std::string> title;
        const char* line;
    };
    // Slashes cannot be part of a file name, so "///" leaves nothing and counts as empty, like "".
    // An unknown placeholder and one without its closing brace stay in the name as plain text.
    const Case cases[] = {
        {"{title}", "/Music/a.flac", "X", "\u2192 X.flac"},
        {"{title} - {bpm}", "/Music/a.mp3", "X", "\u2192 X - 124.mp3"},
        {"{title}", "/Music/noext", "X", "\u2192 X"},
        {"", "/Music/a.mp3", "X", "\u2192 (empty \u2014 would skip)"},
        {"///", "/Music/a.mp3", "X", "\u2192 (empty \u2014 would skip)"},
        // No title tag: the file's own name stands in.
        {"{title}", "/Music/Some Song.mp3", std::nullopt, "\u2192 Some Song.mp3"},
        {"{nope} {title", "/Music/a.mp3", "X", "\u2192 {nope} {title.mp3"},
    };
    for (const auto& c : cases) {
        const QString line = RenameTemplateEditor::previewLine(QString::fromUtf8(c.templateText),
                                                               trackAt(c.path), ReadTags{.title = c.title});
        EXPECT_EQ(line.toStdString(), c.line) << c.templateText << " " << c.path;
        // The row of the same track shows the same name.
        const auto plans = RenamePlanner::plan({{trackAt(c.path), ReadTags{.title = c.title}}},
                                               FilenameTemplate{c.templateText});
        // A plan with an empty name has no target to compare, so for "" and "///" the preview line
        // alone is checked.
        if (plans.front().status.kind != RenamePlanStatus::Kind::sanitizedToEmpty) {
            EXPECT_EQ(line.toStdString(), "\u2192 " + plans.front().newURL.filename().string());
        }
    }
    EXPECT_EQ(RenameTemplateEditor::placeholderHint(),
              "Placeholders: {title} {artist} {album} {year} {genre} {bpm} {bpm.1} {camelot} {key} {grade} "
              "{originalname}");
}

TEST(RenameTemplateEditor, ChipsFollowTheTextAndWithoutASampleThereIsNoPreview) {
    // Widgets need an application object, and no fixture here has created one.
    VelmoraTest::ensureQtApplication();
    RenameTemplateEditor editor(std::nullopt, std::nullopt);
    std::vector<QString> edits;
    QObject::connect(&editor, &RenameTemplateEditor::templateEdited,
                     [&](const QString& text) { edits.push_back(text); });
    bool saysSelect = false;
    for (auto* label : editor.findChildren<QLabel*>())
        saysSelect = saysSelect || label->text() == "Select a track to preview";
    EXPECT_TRUE(saysSelect);
    EXPECT_TRUE(editor.previewLine().isEmpty());
    // The click reports the new text through the signal. The test then hands it back with
    // setTemplate, as the owner of the editor would.
    editor.chips()[1]->click();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits.back(), "{artist} - {title}");
    editor.setTemplate(edits.back());
    EXPECT_TRUE(editor.chips()[1]->isChecked());
    EXPECT_FALSE(editor.chips()[0]->isChecked());
    // The active chip again: the text stays as it is.
    editor.chips()[1]->click();
    // Still one edit: neither setTemplate nor a click on the chip already in use reports a change.
    // The second matters because a checkable button would normally switch off when clicked again.
    EXPECT_EQ(edits.size(), 1u);
    EXPECT_TRUE(editor.chips()[1]->isChecked());
    // One character more than the chip's template, so the text matches no chip exactly and all are
    // unchecked.
    editor.setTemplate("{artist} - {title}!");
    for (auto* chip : editor.chips())
        EXPECT_FALSE(chip->isChecked());
}

TEST(RenameBulkReviewRow, EachStatusShowsItsIconNameAndReason) {
    using Kind = RenamePlanStatus::Kind;
    using Tone = RenameBulkReviewRow::Tone;
    // The track on the other side of a collision. Its id appears in none of the texts.
    const KestruneSupport::UUID other = KestruneSupport::UUID::random();
    struct Case {
        RenamePlanStatus status;
        const char* icon;
        const char* newName;
        Tone newNameTone;
        const char* tooltip;
        std::optional<QString> reason;
    };
    // A path is cut down to its file name in both texts: "/Music/A/B.mp3" reads "B.mp3". A missing
    // reason means that the row shows none, as for a rename or an unchanged file.
    const Case cases[] = {
        {RenamePlanStatus::of(Kind::willRename), "checkmark.circle.fill", "New.mp3", Tone::primary,
         "Will be renamed", std::nullopt},
        {RenamePlanStatus::of(Kind::noop), "minus.circle", "New.mp3", Tone::secondary,
         "Filename already matches the template \u2014 no change needed", std::nullopt},
        {RenamePlanStatus::of(Kind::sanitizedToEmpty), "minus.circle", "(empty)", Tone::secondary,
         "Template produces an empty name after sanitization", "Empty after sanitization"},
        {RenamePlanStatus::conflict("/Music/A/B.mp3"), "exclamationmark.triangle.fill", "New.mp3", Tone::red,
         "Another file already exists: B.mp3", "Target exists: B.mp3"},
        {RenamePlanStatus::batchCollision(other), "exclamationmark.triangle.fill", "New.mp3", Tone::red,
         "Two tracks in this batch would be renamed to the same filename", "Within-batch collision"},
        {RenamePlanStatus::of(Kind::missingFile), "exclamationmark.triangle.fill", "New.mp3", Tone::red,
         "Source file is no longer on disk", "Source file missing"},
        {RenamePlanStatus::of(Kind::readOnlyParent), "exclamationmark.triangle.fill", "New.mp3", Tone::red,
         "Containing folder is read-only", "Read-only folder"},
    };
    for (const auto& c : cases) {
        // The plans are alike except for their ids and status, so every difference in look comes
        // from the status. "(empty)" is shown even though this plan has New.mp3 as its target.
        RenamePlan plan{KestruneSupport::UUID::random(),
                        KestruneSupport::UUID::random(),
                        "x",
                        "/Music/old.mp3",
                        "/Music/New.mp3",
                        c.status};
        const auto look = RenameBulkReviewRow::look(plan);
        // The icon is a C string: EXPECT_STREQ compares the text, where EXPECT_EQ would compare
        // two addresses.
        EXPECT_STREQ(look.icon, c.icon) << toString(c.status);
        EXPECT_EQ(look.newName, c.newName) << toString(c.status);
        EXPECT_EQ(look.newNameTone, c.newNameTone) << toString(c.status);
        EXPECT_EQ(look.tooltip, c.tooltip) << toString(c.status);
        EXPECT_EQ(look.reason, c.reason) << toString(c.status);
    }
}

} // namespace
