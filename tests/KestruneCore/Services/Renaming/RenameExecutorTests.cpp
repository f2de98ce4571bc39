/*
 * Runs renames and their undo against real files, a real library database and a debug log, all in
 * a temporary folder. A track is added, a plan is made from it, and the executor carries the plan
 * out; the undo then works from the receipt left in the rename log. The tests compare the places
 * that must agree after each step: the folder, the track's row, the in-memory callback and the
 * log. Many change the disk or the database between planning and execution, so the order of those
 * steps is the point of the test. The last tests put tag writes beside renames and check which one
 * the library undo takes first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"
#include "KestruneCore/Services/Renaming/TagUndoAdapter.h"
#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Renaming/RenameUndoManager.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/FileURL.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/PathText.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using KestruneSupport::UUID;
using VelmoraTest::folderNames;
using VelmoraTest::readText;
using VelmoraTest::TempDir;

namespace {

// Members are built in the order they are declared, so the folder comes before the database in it,
// and the database before the log, executor and undo manager that are given it. Destruction runs
// the other way, so the folder goes last.
class RenameFixture : public ::testing::Test {
protected:
    TempDir dir;
    fs::path music = dir / "music";
    PersistenceController store{dir / "library.sqlite"};
    Source source = VelmoraTest::makeSource();
    KestruneSupport::DebugLog debugLog{KestruneSupport::DebugLog::Options{dir / "logs", {}, false}};
    RenameLogRepository log{store.dbPool()};
    std::vector<std::pair<UUID, FileFingerprint>> applied;
    // The executor and the undo manager get the same callback, so a call from either one lands in
    // the same list. Tests that count entries do so before undoing, or after failures that must
    // add none.
    RenameApplyInMemory apply = [this](const UUID& id, const fs::path&, const FileFingerprint& f) {
        applied.emplace_back(id, f);
    };
    RenameExecutor executor{store, log, apply, &debugLog};
    RenameUndoManager undo{store, log, apply, &debugLog};

    void SetUp() override {
        fs::create_directories(music);
        store.upsertSource(source);
    }

    // Missing parent folders are created, so a test can name a subfolder or another mount
    // directly. The default content is five bytes long, a size checked later.
    Track addTrack(const fs::path& path, const std::string& content = "audio") {
        fs::create_directories(path.parent_path());
        KestruneSupport::writeFileAtomically(path, content);
        Track t = VelmoraTest::bareTrack(source.id, path.string());
        store.upsertTracks({t});
        return t;
    }

    // An unknown id gives an empty string, so a comparison with a real path fails as an ordinary
    // expectation.
    std::string storedPath(const UUID& id) {
        for (const Track& t : store.tracks(source.id))
            if (t.id == id)
                return t.fingerprint.absolutePath;
        return "";
    }

    // The name is a template without the extension: "New Name" for a.mp3 leads to "New Name.mp3".
    // One input is planned alone, so the first plan is the one wanted. The plan describes the file
    // as it is now; later changes on disk are left for the executor to notice.
    RenamePlan planFor(const Track& track, const std::string& name) {
        RenamePlanner::Input in{track, {}};
        return RenamePlanner::plan({in}, FilenameTemplate{name}).front();
    }

    // The log grows through the whole test, so a match may come from any earlier step and not just
    // the last one.
    std::string logText() { return readText(debugLog.fileURL()); }
};

TEST_F(RenameFixture, LogKeepsReceiptsNewestFirstAndSkipsRowsItCannotUse) {
    EXPECT_TRUE(log.findAll().empty());
    EXPECT_FALSE(log.findByID(UUID::random()));
    std::vector<RenameReceipt> receipts;
    // The dates are one millisecond apart, so the last receipt recorded is the newest and must
    // come back first.
    for (int i = 0; i < 3; ++i) {
        receipts.push_back({UUID::random(), UUID::random(), "/M\xC3\xBCsik/old " + std::to_string(i) + ".mp3",
                            "/M\xC3\xBCsik/new #" + std::to_string(i) + ".mp3",
                            KestruneSupport::Date::fromMilliseconds(1709647629000 + i)});
        log.record(receipts.back());
    }
    auto all = log.findAll();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], receipts[2]);
    EXPECT_EQ(all[2], receipts[0]);
    EXPECT_EQ(log.findByID(receipts[1].id), receipts[1]);
    // Paths are stored as file URLs with their UTF-8 bytes percent-encoded. The "#" must become
    // %23, or the rest of the name would read as a URL fragment; "#0" is therefore stored as
    // "%230".
    EXPECT_EQ(VelmoraTest::querySQL(dir / "library.sqlite", "SELECT new_path FROM rename_log WHERE id = '" +
                                                                receipts[0].id.uuidString() + "'"),
              std::vector<std::string>{"file:///M%C3%BCsik/new%20%230.mp3"});
    // Removing an id that is not in the log changes nothing, so only the second call lowers the
    // count from three to two.
    log.remove(UUID::random());
    log.remove(receipts[2].id);
    EXPECT_EQ(log.findAll().size(), 2u);

    // Each of the three rows has exactly one unusable column: the id, the new path or the date.
    // One bad row must not hide the two good receipts that remain.
    VelmoraTest::runSQL(dir / "library.sqlite",
                        "INSERT INTO rename_log (id, track_id, old_path, new_path, renamed_at) VALUES "
                        "('abc', '" +
                            UUID::random().uuidString() +
                            "', 'file:///a', 'file:///b', '2099-01-01 00:00:00.000'),"
                            "('" +
                            UUID::random().uuidString() + "', '" + UUID::random().uuidString() +
                            "', 'file:///a', 'not a url', '2099-01-01 00:00:00.000'),"
                            "('" +
                            UUID::random().uuidString() + "', '" + UUID::random().uuidString() +
                            "', 'file:///a', 'file:///b', 'yesterday')");
    std::vector<RenameLogRepository::SkippedRow> skipped;
    all = log.findAll(&skipped);
    EXPECT_EQ(all.size(), 2u);
    ASSERT_EQ(skipped.size(), 3u);
    std::set<std::string> reasons;
    // Just the part before the first colon is compared, which leaves out any detail after it.
    // Without a colon, the whole reason is kept.
    for (const auto& row : skipped)
        reasons.insert(row.reason.substr(0, row.reason.find(':')));
    EXPECT_EQ(reasons, (std::set<std::string>{"id is not a UUID", "new_path is not a file URL",
                                              "renamed_at is not a date"}));
}

TEST_F(RenameFixture, RenameAndUndoMoveTheFileTheRowAndTheList) {
    Track t = addTrack(music / "a.mp3");
    auto plan = planFor(t, "New Name");
    ASSERT_TRUE(plan.willApply());
    auto outcome = executor.execute(plan);
    EXPECT_TRUE(outcome.undoable());
    EXPECT_EQ(readText(music / "New Name.mp3"), "audio");
    EXPECT_EQ(storedPath(t.id), (music / "New Name.mp3").string());
    // The in-memory list is told once, with the fingerprint of the file under its new name; the
    // size of 5 is the length of "audio".
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].second.absolutePath, (music / "New Name.mp3").string());
    EXPECT_EQ(applied[0].second.size, 5);
    EXPECT_EQ(log.findAll().front().id, outcome.receipt.id);

    auto result = undo.undoLast();
    EXPECT_EQ(result, RenameUndoManager::UndoResult::undone(music / "a.mp3"));
    EXPECT_EQ(folderNames(music), std::set<std::string>{"a.mp3"});
    EXPECT_EQ(storedPath(t.id), (music / "a.mp3").string());
    EXPECT_TRUE(log.findAll().empty());
    EXPECT_NE(logText().find("[renaming.undo] success | receipt_id=" + outcome.receipt.id.uuidString() +
                             " restored_path=" + (music / "a.mp3").string()),
              std::string::npos)
        << logText();
    // The successful undo removed its receipt, so a second undo finds an empty log and does not
    // rename the file again.
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::nothingToUndo());
    EXPECT_NE(logText().find("[renaming.undo] nothing_to_undo"), std::string::npos);
}

// A file named in Latin-1, in no encoding at all or with a line feed is renamed and given its
// name back byte for byte: the rename log and the debug log keep the name as it is on disk.
TEST_F(RenameFixture, FilesOfAnyNameAreRenamedAndUndone) {
    for (const auto& name : VelmoraTest::byteNames()) {
        SCOPED_TRACE(name.kind);
        const fs::path original = music / (name.stem + ".mp3");
        Track t = addTrack(original);
        auto plan = planFor(t, "Renamed");
        ASSERT_TRUE(plan.willApply());
        EXPECT_TRUE(executor.execute(plan).undoable());
        EXPECT_EQ(storedPath(t.id), (music / "Renamed.mp3").string());
        EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::undone(original));
        EXPECT_EQ(folderNames(music), std::set<std::string>{original.filename().string()});
        EXPECT_EQ(storedPath(t.id), original.string());
        EXPECT_NE(logText().find("restored_path=" + KestruneSupport::storedPathText(original)),
                  std::string::npos)
            << logText();
        // Each round must begin with an empty folder, since the check above expects the restored
        // file to be the only entry.
        fs::remove(original);
    }
}

TEST_F(RenameFixture, CaseOnlyRenamesOnACaseSensitiveFilesystem) {
    Track t = addTrack(music / "song.mp3");
    auto plan = planFor(t, "Song");
    ASSERT_TRUE(plan.willApply());
    executor.execute(plan);
    EXPECT_EQ(folderNames(music), std::set<std::string>{"Song.mp3"});
    EXPECT_EQ(undo.undoLast().kind, RenameUndoManager::UndoResult::Kind::undone);
    EXPECT_EQ(folderNames(music), std::set<std::string>{"song.mp3"});

    // Beside another file of the new spelling it is a conflict, and both files stay as they are.
    KestruneSupport::writeFileAtomically(music / "Song.mp3", std::string("other"));
    // Now the two spellings are two separate files, so the planner must not take this for a change
    // of letter case.
    EXPECT_EQ(planFor(t, "Song").status.kind, RenamePlanStatus::Kind::conflict);
    // This plan was made before Song.mp3 existed. With its status set to go ahead, the executor
    // has to find the occupied name by itself instead of relying on the planner.
    plan.status = RenamePlanStatus::of(RenamePlanStatus::Kind::willRename);
    try {
        executor.execute(plan);
        // Reached only when nothing was thrown; FAIL records the failure and leaves the test at
        // once.
        FAIL();
    } catch (const RenameExecutorError& e) {
        EXPECT_EQ(e, RenameExecutorError::targetExistsAtExec((music / "Song.mp3").string()));
    }
    EXPECT_EQ(readText(music / "song.mp3"), "audio");
    EXPECT_EQ(readText(music / "Song.mp3"), "other");
}

TEST_F(RenameFixture, FailuresAfterTheFirstMovePutTheFileBack) {
    // The second step of a letter-case change fails (the other spelling is a second link to the
    // file): the file returns to its name and nothing hidden is left.
    Track t = addTrack(music / "track.mp3");
    // Both names lead to the same file, so comparing file identity alone makes this look like a
    // harmless change of letter case. The trouble shows only once the move has begun.
    fs::create_hard_link(music / "track.mp3", music / "Track.mp3");
    auto plan = planFor(t, "Track");
    try {
        executor.execute(plan);
        FAIL();
    } catch (const RenameExecutorError& e) {
        EXPECT_EQ(e.kind(), RenameExecutorError::Case::fileMoveFailed);
        EXPECT_NE(e.detail().find("moved back"), std::string::npos) << e.what();
    }
    EXPECT_EQ(folderNames(music), (std::set<std::string>{"track.mp3", "Track.mp3"}));
    fs::remove(music / "Track.mp3");

    // The database update fails: the file is moved back and the error says so.
    Track orphan = t;
    // No row has this id, while the file itself is there and matches. The move therefore succeeds
    // and the failure comes at the database update, which is the step that needs a rollback.
    orphan.id = UUID::random();
    auto orphanPlan = planFor(orphan, "Elsewhere");
    try {
        executor.execute(orphanPlan);
        FAIL();
    } catch (const RenameExecutorError& e) {
        EXPECT_EQ(e.kind(), RenameExecutorError::Case::dbUpdateFailed);
        EXPECT_TRUE(e.rolledBack());
        EXPECT_NE(std::string(e.what()).find("No track row with id " + orphan.id.uuidString()),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(folderNames(music), std::set<std::string>{"track.mp3"});
    // Neither failure may leave a receipt or tell the in-memory list, or the application would
    // show a rename that was taken back.
    EXPECT_TRUE(log.findAll().empty());
    EXPECT_TRUE(applied.empty());

    // The template yields the name the file already has, so there is nothing to apply, and the
    // executor refuses such a plan instead of ignoring it.
    auto noop = planFor(t, "track");
    EXPECT_THROW(executor.execute(noop), RenameExecutorError);
    // The file must exist while the plan is made and vanish afterwards, so that the executor is
    // the one to find it missing.
    auto gone = planFor(addTrack(music / "gone.mp3"), "Gone2");
    fs::remove(music / "gone.mp3");
    try {
        executor.execute(gone);
        FAIL();
    } catch (const RenameExecutorError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "sourceMissingAtExec(path: \"" + (music / "gone.mp3").string() + "\")");
    }
}

TEST_F(RenameFixture, AFolderSwappedForALinkAfterTheReviewRenamesNothingAndUndoGoesOn) {
    // An earlier rename, for the undo afterwards.
    Track first = addTrack(music / "first.mp3");
    executor.execute(planFor(first, "First"));
    const fs::path set = music / "Set", other = dir / "Other";
    std::vector<RenamePlan> plans;
    // The other folder gets files of the same names but different text. Once the link is in place
    // every planned path still resolves, so a check that the path exists would not be enough.
    for (const char* name : {"a", "b", "c"}) {
        plans.push_back(
            planFor(addTrack(set / (std::string(name) + ".mp3"), name), std::string("New ") + name));
        fs::create_directories(other);
        KestruneSupport::writeFileAtomically(other / (std::string(name) + ".mp3"),
                                             std::string("other ") + name);
    }
    fs::rename(set, music / "Set.moved");
    fs::create_directory_symlink(other, set);

    for (const auto& plan : plans) {
        try {
            executor.execute(plan);
            ADD_FAILURE() << plan.oldURL;
        } catch (const RenameExecutorError& e) {
            // Every plan is refused by its own check, not just the first one that meets the link.
            EXPECT_EQ(e, RenameExecutorError::fileChangedAtExec(plan.oldURL.string()));
        }
    }
    EXPECT_EQ(folderNames(other), (std::set<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(folderNames(music / "Set.moved"), (std::set<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(readText(other / "a.mp3"), "other a");
    // The single receipt belongs to the earlier rename. The refused plans leave none, so the next
    // undo goes straight to first.mp3.
    EXPECT_EQ(log.findAll().size(), 1u);
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::undone(music / "first.mp3"));
}

TEST_F(RenameFixture, OnlyTheFileThatWasReviewedIsRenamed) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Each change leaves a file at the planned path. The replaced file and the copied folder keep
    // the same bytes, so size or content alone cannot reveal them; "grown" goes from five bytes to
    // six, and "touched" alters only the modification time.
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}},
        {"another file under its name",
         [](const fs::path& f) {
             fs::remove(f);
             KestruneSupport::writeFileAtomically(f, std::string("audio"));
         }},
        {"grown", [](const fs::path& f) { KestruneSupport::writeFileAtomically(f, std::string("audio+")); }},
        {"touched",
         [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) - std::chrono::seconds(5)); }},
        {"the folder swapped for another folder",
         [](const fs::path& f) {
             const fs::path folder = f.parent_path();
             fs::rename(folder, folder.string() + ".old");
             fs::create_directories(folder);
             fs::copy_file(folder.string() + ".old/" + f.filename().string(), f);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a folder of its own, so a renamed file or a folder moved aside cannot
        // affect the next case.
        const fs::path file = music / ("case" + std::to_string(++i)) / "song.mp3";
        const RenamePlan plan = planFor(addTrack(file), "Renamed");
        ASSERT_TRUE(plan.willApply());
        // The change comes after the plan and before the execution, the gap in which the file's
        // identity has to be checked again.
        c.change(file);
        if (std::string(c.name) == "unchanged") {
            EXPECT_NO_THROW(executor.execute(plan));
            EXPECT_TRUE(fs::exists(file.parent_path() / "Renamed.mp3"));
            continue;
        }
        // The inner catch checks the kind of error and throws it on. The outer expectation then
        // also fails when nothing is thrown, which the catch alone would let pass.
        EXPECT_THROW(
            {
                try {
                    executor.execute(plan);
                } catch (const RenameExecutorError& e) {
                    EXPECT_EQ(e.kind(), RenameExecutorError::Case::fileChangedAtExec);
                    throw;
                }
            },
            RenameExecutorError);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_FALSE(fs::exists(file.parent_path() / "Renamed.mp3"));
    }
}

TEST_F(RenameFixture, ReceiptThatCannotBeRecordedIsReportedAndLogged) {
    Track t = addTrack(music / "a.mp3");
    // Without the table the receipt cannot be stored, though the file and its row can still be
    // changed. The rename stands and is reported as not undoable, instead of being rolled back.
    VelmoraTest::runSQL(dir / "library.sqlite", "DROP TABLE rename_log");
    auto outcome = executor.execute(planFor(t, "b"));
    EXPECT_FALSE(outcome.undoable());
    EXPECT_TRUE(fs::exists(music / "b.mp3"));
    EXPECT_EQ(storedPath(t.id), (music / "b.mp3").string());
    EXPECT_NE(logText().find("[renaming.execute] receipt_not_recorded"), std::string::npos);
    // A log that cannot be read is a failure and must not be mistaken for an empty one, which
    // would report nothing to undo.
    auto result = undo.undoLast();
    EXPECT_EQ(result.kind, RenameUndoManager::UndoResult::Kind::failed);
}

TEST_F(RenameFixture, UndoRefusalsPassTheirReceiptAndOtherFailuresKeepIt) {
    Track oldest = addTrack(music / "oldest.mp3");
    Track older = addTrack(music / "older.mp3");
    Track newer = addTrack(music / "newer.mp3");
    executor.execute(planFor(oldest, "oldest2"));
    executor.execute(planFor(older, "older2"));
    executor.execute(planFor(newer, "newer2"));
    // This ending marks refusals that give up their receipt. The count of receipts goes from three
    // to two to one over the first two refusals, and stays at one after the database failure,
    // whose message lacks this ending.
    const std::string passed = " Nothing was changed; the next undo goes to the change before it.";

    // The renamed file went away: the receipt goes, the next undo takes the older rename.
    fs::remove(music / "newer2.mp3");
    EXPECT_EQ(
        undo.undoLast(),
        RenameUndoManager::UndoResult::failed(
            "\"newer2.mp3\" is no longer where it was renamed to, so the rename cannot be undone." + passed));
    EXPECT_EQ(log.findAll().size(), 2u);

    // Something took the old name: refused once, for good; the undo after it goes further back.
    KestruneSupport::writeFileAtomically(music / "older.mp3", std::string("squatter"));
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::failed(
                                   "Another file is now called \"older.mp3\", so \"older2.mp3\" cannot get "
                                   "that name back." +
                                   passed));
    EXPECT_NE(logText().find("reason=old_path_occupied"), std::string::npos);
    EXPECT_EQ(log.findAll().size(), 1u);
    EXPECT_EQ(readText(music / "older.mp3"), "squatter");
    EXPECT_TRUE(fs::exists(music / "older2.mp3"));

    // The row is gone: the file goes forward again and the receipt stays, as the database may
    // come back; the user reads what happened, the debug log the database's words.
    VelmoraTest::runSQL(dir / "library.sqlite",
                        "DELETE FROM track WHERE id = '" + oldest.id.uuidString() + "'");
    // The last receipt is for oldest.mp3, as the two newer ones were given up above.
    auto result = undo.undoLast();
    EXPECT_EQ(result.kind, RenameUndoManager::UndoResult::Kind::failed);
    EXPECT_EQ(result.reason, "The library could not be updated, so \"oldest2.mp3\" keeps its new name.");
    EXPECT_NE(logText().find("No track row"), std::string::npos) << logText();
    EXPECT_TRUE(fs::exists(music / "oldest2.mp3"));
    EXPECT_EQ(log.findAll().size(), 1u);
}

TEST_F(RenameFixture, CaseOnlyRenameAndUndoOnExfat) {
    std::string whyNot;
    // A mount may not be possible on this machine; the reason is then filled in and the test is
    // skipped, not failed.
    auto stick = VelmoraTest::ScratchMount::exfatFuse(dir / "stick", dir / "exfat.img", whyNot);
    if (!stick)
        GTEST_SKIP() << whyNot;
    // exFAT ignores letter case when looking up names but keeps the case it was given. "Song.mp3"
    // therefore already seems to exist, and the planner must see that it is the same file.
    Track t = addTrack(stick->path() / "song.mp3");
    auto plan = planFor(t, "Song");
    ASSERT_TRUE(plan.willApply()) << toString(plan.status);
    executor.execute(plan);
    EXPECT_EQ(folderNames(stick->path()), std::set<std::string>{"Song.mp3"});
    EXPECT_EQ(storedPath(t.id), (stick->path() / "Song.mp3").string());
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::undone(stick->path() / "song.mp3"));
    EXPECT_EQ(folderNames(stick->path()), std::set<std::string>{"song.mp3"});

    // A plain rename and a name that is taken under another letter case.
    Track other = addTrack(stick->path() / "other.mp3");
    // "SONG.mp3" would be a different file's name here, since song.mp3 already answers to it, so
    // this one is a real conflict.
    EXPECT_EQ(planFor(other, "SONG").status.kind, RenamePlanStatus::Kind::conflict);
    executor.execute(planFor(other, "Other Name"));
    EXPECT_EQ(folderNames(stick->path()), (std::set<std::string>{"song.mp3", "Other Name.mp3"}));
}

// The tag side as the library undo sees it, over the tag write log's own rows.
class TableTagUndo : public TagUndoing {
public:
    explicit TableTagUndo(DatabasePool& pool) : pool_(pool) {}
    // Makes only the date lookup throw; undoLast still works.
    bool unreadable = false;
    // Counts the tag writes taken back, so a test can show that a blocked rename did not fall
    // through to the tag side.
    int undone = 0;

    // No value means there is no tag write to undo. The library undo compares this date with that
    // of the newest rename to choose between them.
    std::optional<KestruneSupport::Date> lastReceiptDate() override {
        if (unreadable)
            throw std::runtime_error("cannot read the tag write log");
        auto text = pool_.read([](DatabaseConnection& db) {
            return db.fetchValue("SELECT written_at FROM tag_write_log ORDER BY written_at DESC LIMIT 1");
        });
        if (!text)
            return std::nullopt;
        return KestruneSupport::parseToolkitDate(std::get<std::string>(*text));
    }
    // Takes the newest row, deletes it and reports its path and number of changed fields without
    // touching the file. An empty table gives a default result. For the fields "title" and "bpm"
    // the count is 2.
    Result undoLast() override {
        auto row = pool_.read([](DatabaseConnection& db) {
            return db.fetchOne("SELECT id, file_url, changed_fields_json FROM tag_write_log ORDER BY "
                               "written_at DESC LIMIT 1");
        });
        if (!row)
            return {};
        pool_.write([&](DatabaseConnection& db) {
            db.execute("DELETE FROM tag_write_log WHERE id = ?", {*row->text("id")});
        });
        ++undone;
        return {Result::Kind::undone,
                *KestruneSupport::pathFromFileURLString(*row->text("file_url")),
                static_cast<int>(KestruneSupport::Json::parse(*row->text("changed_fields_json")).size()),
                {}};
    }

private:
    // Held by reference, so the fixture's store, which owns the pool, has to outlive this object.
    DatabasePool& pool_;
};

TEST_F(RenameFixture, LibraryUndoTakesTheNewerOfTagWriteAndRename) {
    TableTagUndo tags(store.dbPool());
    LibraryUndoManager library(tags, undo, log);
    // With both logs empty, the result equals a default one.
    EXPECT_EQ(library.undoLast(), LibraryUndoManager::UndoResult{});

    const long long ten = 1709632800000; // 2024-03-05 10:00:00.000 UTC
    // Only the row is written. The tag undo used here opens neither the file nor the backup, so
    // neither has to exist.
    auto tagWrite = [&](long long ms) {
        TagWriteLogRepository(store.dbPool())
            .record({UUID::random(),
                     music / "tagged.mp3",
                     KestruneSupport::Date::fromMilliseconds(ms),
                     {"title", "bpm"},
                     dir / "b.bak",
                     std::string(64, 'a'),
                     std::string(64, 'a')});
    };
    // The file is created under its new name and the receipt is written by hand, because a rename
    // through the executor would not let the test choose the time. Undoing it is still a real move
    // on disk.
    auto renamed = [&](const std::string& name, long long ms) {
        Track t = addTrack(music / (name + ".new.mp3"));
        store.updateTrackAbsolutePath(t.id, (music / (name + ".new.mp3")).string());
        log.record({UUID::random(), t.id, music / (name + ".mp3"), music / (name + ".new.mp3"),
                    KestruneSupport::Date::fromMilliseconds(ms)});
    };

    tagWrite(ten);
    renamed("r1", ten + 1);
    auto first = library.undoLast();
    EXPECT_EQ(first.kind, LibraryUndoManager::UndoResult::Kind::undoneRename);
    EXPECT_EQ(first.fileURL, music / "r1.mp3");

    renamed("r2", ten); // same millisecond as the tag write: the tag write goes first
    auto second = library.undoLast();
    EXPECT_EQ(second,
              (LibraryUndoManager::UndoResult{
                  LibraryUndoManager::UndoResult::Kind::undoneTagWrite, music / "tagged.mp3", 2, {}}));
    // The tag write went in the step before, so r2 is taken although nothing newer was added.
    EXPECT_EQ(library.undoLast().kind,
              LibraryUndoManager::UndoResult::Kind::undoneRename); // only renames left

    // By date the tag write is newer by one millisecond and would go first. The rename is taken
    // only because the tag log cannot be read, and the tag write stays in its table for the next
    // step.
    tagWrite(ten);
    renamed("r3", ten - 1);
    tags.unreadable = true; // an unreadable tag log counts as empty
    EXPECT_EQ(library.undoLast().kind, LibraryUndoManager::UndoResult::Kind::undoneRename);
    tags.unreadable = false;

    // The rename is the newest change but its old name is taken. The refusal must be returned as
    // it is, without quietly undoing the older tag write instead.
    renamed("r4", ten + 5);
    KestruneSupport::writeFileAtomically(music / "r4.mp3", std::string("squatter"));
    auto blocked = library.undoLast();
    EXPECT_EQ(blocked.kind, LibraryUndoManager::UndoResult::Kind::failed);
    EXPECT_TRUE(blocked.reason.starts_with("Another file is now called \"r4.mp3\"")) << blocked.reason;
    EXPECT_EQ(tags.undone, 1); // the tag write was left alone
}

// The real tag undo behind the library undo: a tag receipt newer than the last rename is the one
// taken back, and one whose backup is gone is refused with its reason, the file untouched.
TEST_F(RenameFixture, LibraryUndoReachesTheTagUndo) {
    TagWriteLogRepository tagLog(store.dbPool());
    TagBackupStore backups(dir / "TagBackups");
    // The callback ignores both paths and returns the same 64 characters that the receipt below
    // carries, so it changes no file itself.
    TagUndoManager tagUndo(tagLog, backups, [](const std::filesystem::path&, const std::filesystem::path&) {
        return std::string(64, 'a');
    });
    // Gives the tag undo manager the interface that the library undo expects, the one the
    // table-based class above implements.
    TagUndoAdapter tags(tagUndo);
    LibraryUndoManager library(tags, undo, log);
    EXPECT_EQ(library.undoLast(), LibraryUndoManager::UndoResult{});

    const long long ten = 1709632800000;
    Track t = addTrack(music / "song.new.mp3");
    log.record({UUID::random(), t.id, music / "song.mp3", music / "song.new.mp3",
                KestruneSupport::Date::fromMilliseconds(ten)});
    KestruneSupport::writeFileAtomically(music / "tagged.mp3", std::string("audio"));
    // Dated one millisecond after the rename, so it is chosen first. Its backup file is never
    // created, which is what makes the undo refuse.
    tagLog.record({UUID::random(),
                   music / "tagged.mp3",
                   KestruneSupport::Date::fromMilliseconds(ten + 1),
                   {"bpm"},
                   dir / "TagBackups" / "missing.bak",
                   std::string(64, 'a'),
                   std::string(64, 'a')});

    const auto refused = library.undoLast();
    EXPECT_EQ(refused.kind, LibraryUndoManager::UndoResult::Kind::failed);
    EXPECT_EQ(refused.reason,
              "The backup of \"tagged.mp3\" is no longer kept, so its tag write cannot be undone. "
              "Nothing was changed; the next undo goes to the change before it.");
    // The refusal has to come before anything is written, so the file still holds its five
    // original bytes.
    EXPECT_EQ(KestruneSupport::readFile(music / "tagged.mp3"),
              std::vector<std::uint8_t>({'a', 'u', 'd', 'i', 'o'}));
    // The refusal does not jam the undo: the next one reaches the rename before the tag write.
    EXPECT_EQ(library.undoLast(),
              (LibraryUndoManager::UndoResult{
                  LibraryUndoManager::UndoResult::Kind::undoneRename, music / "song.mp3", 0, {}}));
}

} // namespace
