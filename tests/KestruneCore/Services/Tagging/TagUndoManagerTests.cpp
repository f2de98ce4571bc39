/*
 * Checks that undo takes back tag writes one at a time, newest first, and returns each file to its
 * earlier bytes. A write leaves a row in the log and a backup; an undo takes the newest usable
 * row, checks the file and the backup, restores and drops the row. The fixture gives the writing
 * service and the undo manager the same log and the same backups, so a test can damage either
 * between a write and its undo. A refusal must leave the file alone and still let the next undo
 * reach the write before it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/PathText.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
using Result = TagUndoManager::UndoResult;
namespace fs = std::filesystem;

namespace {

// The library database and the backups in a temporary data folder, as the program keeps them.
class TagUndo : public ::testing::Test {
protected:
    VelmoraTest::TaggingSandbox sandbox;
    // Members are built in the order they are declared, and that order matters here. The data
    // folder has to be redirected before the database path and the backup root below are worked
    // out from it, or the tests would use the real one.
    VelmoraTest::ScopedEnvironment home{"XDG_DATA_HOME", (sandbox / "data").string()};
    PersistenceController store{PersistenceController::defaultDatabaseURL(KestruneSupport::kAppID)};
    TagWriteLogRepository log{store.dbPool()};
    // Shared by both writers and the undo manager, so an undo looks for a backup in the same
    // folder the write put it in.
    std::shared_ptr<TagBackupStore> backups =
        std::make_shared<TagBackupStore>(TagBackupStore::defaultRoot(KestruneSupport::kAppID), sandbox.log());
    TagWritingService service{
        {std::make_shared<MP3TagWriter>(backups), std::make_shared<FLACTagWriter>(backups)},
        &log,
        sandbox.log()};
    // The undo manager has no writers of its own and gets the hash of a file's audio through the
    // service. The function refers to the fixture, which works because the service is declared
    // earlier and so is destroyed later.
    TagUndoManager undo{log, *backups,
                        [this](const fs::path& p, const fs::path& at) { return service.audioHash(p, at); },
                        sandbox.log()};
};

TEST_F(TagUndo, UndoWalksBackNewestFirstByteForByte) {
    const fs::path a = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    const fs::path b = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    const Bytes originalA = VelmoraTest::readBytes(a);
    const Bytes originalB = VelmoraTest::readBytes(b);

    EXPECT_EQ(undo.undoLast(), Result::nothingToUndo());
    EXPECT_FALSE(undo.newestUndoableDate());
    const auto first =
        service.write(TagWriteRequest{.bpm = 120, .camelotKey = "1A"}, a, TagFieldPolicySet::djDefaults());
    // The state that undoing the third write has to bring back. It is not the original, since the
    // first write's tags are still in the file then.
    const Bytes afterFirst = VelmoraTest::readBytes(a);
    service.write(TagWriteRequest{.qualityGrade = "B"}, b, TagFieldPolicySet::djDefaults());
    const auto third = service.write(TagWriteRequest{.bpm = 130}, a, TagFieldPolicySet::djDefaults());
    EXPECT_TRUE(third.undoAvailable());
    // The date comes from the newest row of the log, here that of the third write.
    EXPECT_EQ(undo.newestUndoableDate(), log.findByID(third.receipt.id)->writtenAt);

    // The number is the count of fields put back: one for the tempo, one for the grade, then two
    // for the first write with tempo and key. The write to b lies between the two to a, so the
    // order follows the log and not the file.
    EXPECT_EQ(undo.undoLast(), Result::undone(a, 1));
    EXPECT_EQ(VelmoraTest::readBytes(a), afterFirst);
    EXPECT_EQ(undo.undoLast(), Result::undone(b, 1));
    EXPECT_EQ(VelmoraTest::readBytes(b), originalB);
    EXPECT_EQ(undo.undoLast(), Result::undone(a, 2));
    EXPECT_EQ(VelmoraTest::readBytes(a), originalA);
    EXPECT_EQ(undo.undoLast(), Result::nothingToUndo());
    EXPECT_TRUE(fs::exists(first.receipt.backupPath)); // backups outlive their receipts

    const auto lines = sandbox.logLines("tagging.undo");
    // The five entries are the empty undo at the start, three successes and the empty undo at the
    // end. Index 3 is thus the last success, which took back the first write and both of its
    // fields.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[tagging.undo] nothing_to_undo");
    EXPECT_EQ(lines[3], "[tagging.undo] success | fields_reverted=bpm,camelotKey path=" + a.string() +
                            " receipt_id=" + first.receipt.id.uuidString());
}

// A file's name is bytes: one named in Latin-1, in no encoding at all or with a line feed is tagged
// and put back byte for byte like any other, in both ways a write goes (in place through the
// journal, or through a new file), and the log names it so that it can be found again.
TEST_F(TagUndo, FilesOfAnyNameAreTaggedAndUndone) {
    for (const auto& name : VelmoraTest::byteNames())
        for (const std::string kind : {"mp3", "flac"}) {
            SCOPED_TRACE(fmt::format("{} {}", name.kind, kind));
            const fs::path file = sandbox / (name.stem + "." + kind);
            // The audio file is made under an ordinary name and only then renamed, so the odd
            // bytes first matter in the code under test.
            fs::rename(VelmoraTest::makeTaggable(sandbox.path(), kind, "", 1.0), file);
            const Bytes original = VelmoraTest::readBytes(file);
            for (const double bpm : {120.0, 121.0}) // the second write fits the first one's room
                EXPECT_TRUE(service.write(TagWriteRequest{.bpm = bpm}, file, TagFieldPolicySet::djDefaults())
                                .undoAvailable());
            // Each of the two writes has its own receipt, so two undos are needed to get back to
            // the original bytes.
            EXPECT_EQ(undo.undoLast(), Result::undone(file, 1));
            EXPECT_EQ(undo.undoLast(), Result::undone(file, 1));
            EXPECT_EQ(VelmoraTest::readBytes(file), original);
            // An entry left in the journal would mean that a write or an undo in place had not
            // been brought to its end.
            EXPECT_EQ(backups->journal().pendingEntries(), 0);
            const auto lines = sandbox.logLines("tagging.undo");
            // The log carries the text form of the path and not its raw bytes, as a line feed in a
            // name would otherwise split the entry in two.
            EXPECT_NE(lines.back().find("path=" + KestruneSupport::storedPathText(file)), std::string::npos)
                << lines.back();
        }
}

// Each case makes two writes, to the earlier file and then to the main one, and damages something
// that belongs to the second. The first undo has to refuse with a reason, and the next has to take
// back the write to the earlier file.
TEST_F(TagUndo, ARefusalTouchesNothingSaysWhyAndTheNextUndoReachesTheWriteBeforeIt) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    const fs::path earlier = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    const Bytes earlierOriginal = VelmoraTest::readBytes(earlier);
    fs::create_directories(sandbox / "x");
    // Two seconds long instead of one, so its audio cannot match that of the main file. It is also
    // a target for links and paths that lead out of the backup folder.
    const fs::path other = VelmoraTest::makeTaggable(sandbox / "x", "flac", "", 2.0);
    // Where a launch whose backup folder could not be made kept its backups.
    fs::create_directories(sandbox / "launch-tmp");
    // Changes the bytes of a backup and writes them to a new file under the same name. The check
    // at the start makes sure that the cases built on it really meet the form with a header, not a
    // whole copy.
    const auto rewriteBackup = [](const TagWriteReceipt& r, const std::function<void(Bytes&)>& damage) {
        Bytes bytes = VelmoraTest::readBytes(r.backupPath);
        ASSERT_FALSE(TagBackupStore::holdsWholeFile(r.backupPath));
        damage(bytes);
        fs::remove(r.backupPath); // it may share the old file: never write into it
        VelmoraTest::writeBytes(r.backupPath, bytes);
    };
    struct Case {
        const char* name;
        std::function<void(const TagWriteReceipt&)> damage;
        std::string reasonPart;
    };
    const Case cases[] = {
        {"audio replaced since",
         [&](const TagWriteReceipt&) { fs::copy_file(other, file, fs::copy_options::overwrite_existing); },
         "changed since its tags were written"},
        {"file gone", [&](const TagWriteReceipt&) { fs::remove(file); }, "is gone or cannot be read"},
        {"backup missing", [&](const TagWriteReceipt& r) { fs::remove(r.backupPath); }, "is missing"},
        {"backup a link",
         [&](const TagWriteReceipt& r) {
             // The link leads to an existing, readable file, so it is refused for being a link and
             // not for a missing target.
             fs::remove(r.backupPath);
             fs::create_symlink(other, r.backupPath);
         },
         "is not a plain file"},
        {"backup cut short",
         [&](const TagWriteReceipt& r) {
             fs::remove(r.backupPath); // it may share the old file: never write into it
             // Half of another audio file, which has no backup header at all. The cases below
             // damage a real backup instead.
             VelmoraTest::truncatedCopy(other, r.backupPath, 0.5);
         },
         "is damaged"},
        // The backups this version writes: a header line, then the bytes around the audio.
        {"backup with a changed byte",
         [&](const TagWriteReceipt& r) { rewriteBackup(r, [](Bytes& b) { b.back() ^= 0x5a; }); },
         "is damaged"},
        {"backup cut short after its header",
         [&](const TagWriteReceipt& r) { rewriteBackup(r, [](Bytes& b) { b.resize(b.size() - 16); }); },
         "is damaged"},
        {"backup header garbled",
         [&](const TagWriteReceipt& r) {
             // The first brace opens the JSON of the header. The marker before it stays intact, so
             // the backup is still recognised as this form and fails when its header is read.
             rewriteBackup(r, [](Bytes& b) {
                 const auto brace = std::find(b.begin(), b.end(), std::uint8_t('{'));
                 ASSERT_NE(brace, b.end());
                 *brace = 'x';
             });
         },
         "is damaged"},
        {"backup elsewhere",
         [&](const TagWriteReceipt& r) {
             // The row now names an existing audio file outside the backup folder. The refusal
             // must come from where the path leads, before anything is restored from it.
             VelmoraTest::runSQL(store.databaseURL(), "UPDATE tag_write_log SET backup_path = 'file://" +
                                                          other.string() + "' WHERE id = '" +
                                                          r.id.uuidString() + "'");
         },
         "is no longer kept"},
        {"backup in an earlier launch's temporary folder",
         [&](const TagWriteReceipt& r) {
             // The copy has the right bytes and the right name; only its folder is wrong. Good
             // content must not make up for a place outside the store.
             const fs::path kept = sandbox / "launch-tmp" / r.backupPath.filename();
             fs::copy_file(r.backupPath, kept, fs::copy_options::overwrite_existing);
             VelmoraTest::runSQL(store.databaseURL(), "UPDATE tag_write_log SET backup_path = 'file://" +
                                                          kept.string() + "' WHERE id = '" +
                                                          r.id.uuidString() + "'");
         },
         "is no longer kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case that removes the file leaves nothing for the next one to write to, so a fresh
        // file is made in its place.
        if (!fs::exists(file))
            VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
        service.write(TagWriteRequest{.bpm = 88}, earlier, TagFieldPolicySet::djDefaults());
        const auto written = service.write(TagWriteRequest{.bpm = 99}, file, TagFieldPolicySet::djDefaults());
        c.damage(written.receipt);
        // A removed file is recorded as no bytes. The comparison after the undo then also proves
        // that a refusal does not bring the file back.
        const Bytes before = fs::exists(file) ? VelmoraTest::readBytes(file) : Bytes{};
        const Result r = undo.undoLast();
        EXPECT_EQ(r.kind, Result::Kind::failed);
        // Only a part of the reason is compared, so the wording around it may change without
        // breaking the case.
        EXPECT_NE(r.reason.find(c.reasonPart), std::string::npos) << r.reason;
        EXPECT_NE(r.reason.find("the next undo goes to the change before it"), std::string::npos) << r.reason;
        // Plain words: the file's name, never its folder or a hash.
        EXPECT_EQ(r.reason.find(sandbox.path().string()), std::string::npos) << r.reason;
        EXPECT_EQ(r.reason.find(written.receipt.postWriteAudioSHA256), std::string::npos) << r.reason;
        EXPECT_EQ(fs::exists(file) ? VelmoraTest::readBytes(file) : Bytes{}, before);
        // A refusal drops the row as well. If it stayed, each later undo would meet the same
        // damage and never reach the older writes.
        EXPECT_FALSE(log.findByID(written.receipt.id)) << "the refused receipt is passed";
        // The write before it is undone next, not refused again.
        EXPECT_EQ(undo.undoLast(), Result::undone(earlier, 1));
        EXPECT_EQ(VelmoraTest::readBytes(earlier), earlierOriginal);
    }
    const auto lines = sandbox.logLines("tagging.undo");
    // One refusal for each of the ten cases; the undo that follows in each round succeeds and must
    // not add to the count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("[tagging.undo] refused |"); }),
              10);
}

TEST_F(TagUndo, RowsThatAreNoReceiptsAreSkippedWithTheirReason) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    const Bytes original = VelmoraTest::readBytes(file);
    service.write(TagWriteRequest{.bpm = 99}, file, TagFieldPolicySet::djDefaults());
    // The date in 2999 puts this row ahead of the real write, so the undo meets it first. Its id
    // is no UUID, and the row is passed over before its paths come into play.
    VelmoraTest::runSQL(
        store.databaseURL(),
        "INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, backup_path, "
        "pre_audio_sha256, post_audio_sha256) VALUES ('bad id', 'file:///etc/passwd', "
        "'2999-01-01 00:00:00.000', '[]', 'file:///etc/shadow', 'x', 'x')");
    // The real write behind the bad row is still found and undone within the same call.
    EXPECT_EQ(undo.undoLast().kind, Result::Kind::undone);
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
    const auto lines = sandbox.logLines("tagging.undo");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[tagging.undo] skipped_row | reason=the id is not a UUID receipt_id=bad id"),
              lines.end());
    // Only the bad row is left: the undo says why it cannot go further.
    const Result r = undo.undoLast();
    // The bad row is skipped but not deleted. With nothing else left the result is a failure and
    // not nothingToUndo, which would hide that a record exists.
    EXPECT_EQ(r.kind, Result::Kind::failed);
    EXPECT_EQ(r.reason, "The record of the last tag write is damaged, so it cannot be undone.");
}

TEST_F(TagUndo, AnUnreadableLogIsAFailure) {
    VelmoraTest::runSQL(store.databaseURL(), "DROP TABLE tag_write_log");
    // The two calls report the same trouble in different ways: undoLast turns the database error
    // into a failed result, while newestUndoableDate lets the exception through, so its callers
    // have to catch it.
    const Result r = undo.undoLast();
    EXPECT_EQ(r.kind, Result::Kind::failed);
    EXPECT_THROW(undo.newestUndoableDate(), std::exception);
}

} // namespace
