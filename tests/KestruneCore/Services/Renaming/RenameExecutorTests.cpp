#include <gtest/gtest.h>

#include <set>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"
#include "KestruneCore/Services/Renaming/TagUndoAdapter.h"
#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Renaming/RenameUndoManager.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/FileURL.h"
#include "KestruneCore/Support/Json.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::folderNames;
using VelmoraTest::readText;
using VelmoraTest::TempDir;

namespace {

class RenameFixture : public ::testing::Test {
protected:
    TempDir dir;
    fs::path music = dir / "music";
    PersistenceController store{dir / "library.sqlite"};
    Source source = VelmoraTest::makeSource();
    DebugLog debugLog{DebugLog::Options{dir / "logs", {}, false}};
    RenameLogRepository log{store.dbPool()};
    std::vector<std::pair<UUID, FileFingerprint>> applied;
    RenameApplyInMemory apply = [this](const UUID& id, const fs::path&, const FileFingerprint& f) {
        applied.emplace_back(id, f);
    };
    RenameExecutor executor{store, log, apply, &debugLog};
    RenameUndoManager undo{store, log, apply, &debugLog};

    void SetUp() override {
        fs::create_directories(music);
        store.upsertSource(source);
    }

    Track addTrack(const fs::path& path, const std::string& content = "audio") {
        fs::create_directories(path.parent_path());
        writeFileAtomically(path, content);
        Track t = VelmoraTest::bareTrack(source.id, path.string());
        store.upsertTracks({t});
        return t;
    }

    std::string storedPath(const UUID& id) {
        for (const Track& t : store.tracks(source.id))
            if (t.id == id)
                return t.fingerprint.absolutePath;
        return "";
    }

    RenamePlan planFor(const Track& track, const std::string& name) {
        RenamePlanner::Input in{track, {}};
        return RenamePlanner::plan({in}, FilenameTemplate{name}).front();
    }

    std::string logText() { return readText(debugLog.fileURL()); }
};

TEST_F(RenameFixture, LogKeepsReceiptsNewestFirstAndSkipsRowsItCannotUse) {
    EXPECT_TRUE(log.findAll().empty());
    EXPECT_FALSE(log.findByID(UUID::random()));
    std::vector<RenameReceipt> receipts;
    for (int i = 0; i < 3; ++i) {
        receipts.push_back({UUID::random(), UUID::random(), "/M\xC3\xBCsik/old " + std::to_string(i) + ".mp3",
                            "/M\xC3\xBCsik/new #" + std::to_string(i) + ".mp3",
                            Date::fromMilliseconds(1709647629000 + i)});
        log.record(receipts.back());
    }
    auto all = log.findAll();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], receipts[2]);
    EXPECT_EQ(all[2], receipts[0]);
    EXPECT_EQ(log.findByID(receipts[1].id), receipts[1]);
    EXPECT_EQ(VelmoraTest::querySQL(dir / "library.sqlite", "SELECT new_path FROM rename_log WHERE id = '" +
                                                                receipts[0].id.uuidString() + "'"),
              std::vector<std::string>{"file:///M%C3%BCsik/new%20%230.mp3"});
    log.remove(UUID::random());
    log.remove(receipts[2].id);
    EXPECT_EQ(log.findAll().size(), 2u);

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
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::nothingToUndo());
    EXPECT_NE(logText().find("[renaming.undo] nothing_to_undo"), std::string::npos);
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
    writeFileAtomically(music / "Song.mp3", std::string("other"));
    EXPECT_EQ(planFor(t, "Song").status.kind, RenamePlanStatus::Kind::conflict);
    plan.status = RenamePlanStatus::of(RenamePlanStatus::Kind::willRename);
    try {
        executor.execute(plan);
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
    EXPECT_TRUE(log.findAll().empty());
    EXPECT_TRUE(applied.empty());

    auto noop = planFor(t, "track");
    EXPECT_THROW(executor.execute(noop), RenameExecutorError);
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

TEST_F(RenameFixture, ReceiptThatCannotBeRecordedIsReportedAndLogged) {
    Track t = addTrack(music / "a.mp3");
    VelmoraTest::runSQL(dir / "library.sqlite", "DROP TABLE rename_log");
    auto outcome = executor.execute(planFor(t, "b"));
    EXPECT_FALSE(outcome.undoable());
    EXPECT_TRUE(fs::exists(music / "b.mp3"));
    EXPECT_EQ(storedPath(t.id), (music / "b.mp3").string());
    EXPECT_NE(logText().find("[renaming.execute] receipt_not_recorded"), std::string::npos);
    auto result = undo.undoLast();
    EXPECT_EQ(result.kind, RenameUndoManager::UndoResult::Kind::failed);
}

TEST_F(RenameFixture, UndoFailuresAreReportedAndKeepOrDropTheReceiptAsFitting) {
    Track older = addTrack(music / "older.mp3");
    Track newer = addTrack(music / "newer.mp3");
    executor.execute(planFor(older, "older2"));
    executor.execute(planFor(newer, "newer2"));

    // The renamed file went away: the receipt goes, the next undo takes the older rename.
    fs::remove(music / "newer2.mp3");
    EXPECT_EQ(undo.undoLast(), RenameUndoManager::UndoResult::failed("Renamed file no longer at " +
                                                                     (music / "newer2.mp3").string()));
    EXPECT_EQ(log.findAll().size(), 1u);

    // Something took the old name: the receipt stays and the failure repeats.
    writeFileAtomically(music / "older.mp3", std::string("squatter"));
    const auto occupied = RenameUndoManager::UndoResult::failed(
        "Cannot restore: " + (music / "older.mp3").string() + " already exists");
    EXPECT_EQ(undo.undoLast(), occupied);
    EXPECT_EQ(undo.undoLast(), occupied);
    EXPECT_NE(logText().find("reason=old_path_occupied"), std::string::npos);
    fs::remove(music / "older.mp3");

    // The row is gone: the file goes forward again, the receipt stays.
    VelmoraTest::runSQL(dir / "library.sqlite",
                        "DELETE FROM track WHERE id = '" + older.id.uuidString() + "'");
    auto result = undo.undoLast();
    EXPECT_EQ(result.kind, RenameUndoManager::UndoResult::Kind::failed);
    EXPECT_NE(result.reason.find("No track row"), std::string::npos) << result.reason;
    EXPECT_EQ(folderNames(music), std::set<std::string>{"older2.mp3"});
    EXPECT_EQ(log.findAll().size(), 1u);
}

TEST_F(RenameFixture, CaseOnlyRenameAndUndoOnExfat) {
    std::string whyNot;
    auto stick = VelmoraTest::ScratchMount::exfatFuse(dir / "stick", dir / "exfat.img", whyNot);
    if (!stick)
        GTEST_SKIP() << whyNot;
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
    EXPECT_EQ(planFor(other, "SONG").status.kind, RenamePlanStatus::Kind::conflict);
    executor.execute(planFor(other, "Other Name"));
    EXPECT_EQ(folderNames(stick->path()), (std::set<std::string>{"song.mp3", "Other Name.mp3"}));
}

// The tag side as the library undo sees it, over the tag write log's own rows.
class TableTagUndo : public TagUndoing {
public:
    explicit TableTagUndo(DatabasePool& pool) : pool_(pool) {}
    bool unreadable = false;
    int undone = 0;

    std::optional<Date> lastReceiptDate() override {
        if (unreadable)
            throw std::runtime_error("cannot read the tag write log");
        auto text = pool_.read([](DatabaseConnection& db) {
            return db.fetchValue("SELECT written_at FROM tag_write_log ORDER BY written_at DESC LIMIT 1");
        });
        if (!text)
            return std::nullopt;
        return parseToolkitDate(std::get<std::string>(*text));
    }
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
                *pathFromFileURLString(*row->text("file_url")),
                static_cast<int>(Json::parse(*row->text("changed_fields_json")).size()),
                {}};
    }

private:
    DatabasePool& pool_;
};

TEST_F(RenameFixture, LibraryUndoTakesTheNewerOfTagWriteAndRename) {
    TableTagUndo tags(store.dbPool());
    LibraryUndoManager library(tags, undo, log);
    EXPECT_EQ(library.undoLast(), LibraryUndoManager::UndoResult{});

    const long long ten = 1709632800000; // 2024-03-05 10:00:00.000 UTC
    auto tagWrite = [&](long long ms) {
        TagWriteLogRepository(store.dbPool())
            .record({UUID::random(),
                     music / "tagged.mp3",
                     Date::fromMilliseconds(ms),
                     {"title", "bpm"},
                     dir / "b.bak",
                     std::string(64, 'a'),
                     std::string(64, 'a')});
    };
    auto renamed = [&](const std::string& name, long long ms) {
        Track t = addTrack(music / (name + ".new.mp3"));
        store.updateTrackAbsolutePath(t.id, (music / (name + ".new.mp3")).string());
        log.record({UUID::random(), t.id, music / (name + ".mp3"), music / (name + ".new.mp3"),
                    Date::fromMilliseconds(ms)});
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
    EXPECT_EQ(library.undoLast().kind,
              LibraryUndoManager::UndoResult::Kind::undoneRename); // only renames left

    tagWrite(ten);
    renamed("r3", ten - 1);
    tags.unreadable = true; // an unreadable tag log counts as empty
    EXPECT_EQ(library.undoLast().kind, LibraryUndoManager::UndoResult::Kind::undoneRename);
    tags.unreadable = false;

    renamed("r4", ten + 5);
    writeFileAtomically(music / "r4.mp3", std::string("squatter"));
    auto blocked = library.undoLast();
    EXPECT_EQ(blocked.kind, LibraryUndoManager::UndoResult::Kind::failed);
    EXPECT_EQ(blocked.reason, "Cannot restore: " + (music / "r4.mp3").string() + " already exists");
    EXPECT_EQ(tags.undone, 1); // the tag write was left alone
}

// The real tag undo behind the library undo: a tag receipt newer than the last rename is the one
// taken back, and one whose backup is gone is refused with its reason, the file untouched.
TEST_F(RenameFixture, LibraryUndoReachesTheTagUndo) {
    TagWriteLogRepository tagLog(store.dbPool());
    TagBackupStore backups(dir / "TagBackups");
    TagUndoManager tagUndo(tagLog, backups, [](const std::filesystem::path&, const std::filesystem::path&) {
        return std::string(64, 'a');
    });
    TagUndoAdapter tags(tagUndo);
    LibraryUndoManager library(tags, undo, log);
    EXPECT_EQ(library.undoLast(), LibraryUndoManager::UndoResult{});

    const long long ten = 1709632800000;
    Track t = addTrack(music / "song.new.mp3");
    log.record(
        {UUID::random(), t.id, music / "song.mp3", music / "song.new.mp3", Date::fromMilliseconds(ten)});
    writeFileAtomically(music / "tagged.mp3", std::string("audio"));
    tagLog.record({UUID::random(),
                   music / "tagged.mp3",
                   Date::fromMilliseconds(ten + 1),
                   {"bpm"},
                   dir / "TagBackups" / "missing.bak",
                   std::string(64, 'a'),
                   std::string(64, 'a')});

    const auto refused = library.undoLast();
    EXPECT_EQ(refused.kind, LibraryUndoManager::UndoResult::Kind::failed);
    EXPECT_FALSE(refused.reason.empty());
    EXPECT_EQ(readFile(music / "tagged.mp3"), std::vector<std::uint8_t>({'a', 'u', 'd', 'i', 'o'}));
}

} // namespace
