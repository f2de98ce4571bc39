/*
 * Runs the tagging service end to end with real writers, a real database and generated audio
 * files. A write picks its writer by the file extension, applies the policy, changes the file and
 * stores a receipt in the write log, which is what makes an undo available. Along the way it
 * leaves diagnostic lines that open with an attempt and close with a success or a failure. The
 * tests compare those lines, the stored receipts and the thrown errors, since all three must tell
 * the same story.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// Members are built in the order they are declared, and each relies on earlier ones: the database
// and the backups live under the sandbox, the repository uses the store's pool, and the service
// holds a pointer to the repository. Destruction runs in reverse, so the service goes before what
// it points to. Reordering these lines would break that.
class TagWriting : public ::testing::Test {
protected:
    VelmoraTest::TaggingSandbox sandbox;
    PersistenceController store{sandbox / "library.sqlite"};
    TagWriteLogRepository log{store.dbPool()};
    std::vector<std::shared_ptr<const TagWriter>> writers = {
        std::make_shared<MP3TagWriter>(sandbox.backups()), std::make_shared<M4ATagWriter>(sandbox.backups()),
        std::make_shared<FLACTagWriter>(sandbox.backups())};
    TagWritingService service{writers, &log, sandbox.log()};
};

TEST_F(TagWriting, TheExtensionPicksTheWriterInAnyCase) {
    const fs::path made = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    // The file is made as mp3 and then renamed, so the content is valid and only the case of the
    // extension is put to the test. The log gives the extension in lower case but keeps the path
    // as it is on disk.
    const fs::path file = sandbox / "LOUD.MP3";
    fs::rename(made, file);
    const auto outcome = service.write(TagWriteRequest{.bpm = 128}, file, TagFieldPolicySet::djDefaults());
    EXPECT_TRUE(outcome.undoAvailable());
    // The receipt is looked up through the repository, which shows that it reached the database
    // and was not just handed back to the caller.
    EXPECT_EQ(log.findByID(outcome.receipt.id)->changedFields, std::vector<std::string>{"bpm"});
    const auto lines = sandbox.logLines("tagging.write");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[tagging.write] attempt | ext=mp3 fields_requested=bpm path=" + file.string());
    EXPECT_TRUE(lines[1].starts_with("[tagging.write] success | backup_path=")) << lines[1];
    EXPECT_EQ(service.read(file).bpm, 128);
}

TEST_F(TagWriting, AReceiptNamesTheFileByItsAbsolutePath) {
    VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    // The current directory is shared by the whole process, so it is saved here and restored on
    // both the normal and the throwing path. Otherwise later tests would run inside a sandbox that
    // has been removed.
    const fs::path before = fs::current_path();
    fs::current_path(sandbox.path());
    // Declared outside the try block because the checks come after the directory is restored,
    // where a relative path would no longer lead to the file.
    TagWriteOutcome outcome;
    try {
        outcome = service.write(TagWriteRequest{.bpm = 90}, "flac.flac", TagFieldPolicySet::djDefaults());
    } catch (...) {
        fs::current_path(before);
        throw;
    }
    fs::current_path(before);
    EXPECT_EQ(outcome.receipt.fileURL, sandbox / "flac.flac");
    EXPECT_EQ(log.findByID(outcome.receipt.id)->fileURL, sandbox / "flac.flac");
}

TEST_F(TagWriting, NoWriterForTheExtension) {
    // One name has no extension and the other has one that no writer in the list handles. Both
    // must fail alike, with the extension in the error being "" or "wav".
    for (const char* name : {"noext", "song.wav"}) {
        const fs::path file = sandbox / name;
        VelmoraTest::writeBytes(file, {1, 2, 3});
        const std::string ext = std::string(name) == "noext" ? "" : "wav";
        try {
            service.write(TagWriteRequest{.bpm = 1}, file, TagFieldPolicySet::djDefaults());
            FAIL() << name;
        } catch (const TagWriterError& e) {
            EXPECT_EQ(e, TagWriterError::unsupportedFormat(ext));
        }
        EXPECT_THROW(service.read(file), TagWriterError);
    }
    const auto lines = sandbox.logLines("tagging.write");
    // Two failed writes give an attempt and a failure line each, which makes four; the two failed
    // reads add nothing under this category.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "[tagging.write] attempt | ext= fields_requested=bpm path=" + (sandbox / "noext").string());
    EXPECT_EQ(lines[1], "[tagging.write] failure | error_description=The operation could not be completed. "
                        "(KestruneCore.TagWriterError error 0.) error_type=TagWriterError path=" +
                            (sandbox / "noext").string() + " reason=unsupported_extension");
}

TEST_F(TagWriting, FieldListsOfTheAttemptLine) {
    Track track;
    track.bpm = 120;
    track.key = MusicalKey(0, MusicalMode::major);
    track.loudnessLUFS = -9;
    track.truePeakDBTP = -1;
    track.grade = QualityGrade::excellent;
    const auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v)
            s += (s.empty() ? "" : ",") + x;
        return s;
    };
    EXPECT_EQ(join(TagWritingService::fieldNames(TagWriteRequest::fromTrack(track))),
              "bpm,camelotKey,musicalKey,lufsIntegrated,truePeakDB,qualityGrade,transcodeSuspected");
    // The custom fields are given as b, a and come out as a, b, so the log line does not depend on
    // the order in which the caller lists them.
    EXPECT_EQ(join(TagWritingService::fieldNames(TagWriteRequest{.customFields = {{"b", "1"}, {"a", "2"}}})),
              "custom:a,custom:b");
    // A bpm that is present but not a number has no tag text, so it is not named as a requested
    // field.
    EXPECT_EQ(join(TagWritingService::fieldNames(TagWriteRequest{.bpm = std::nan("")})), "");
}

TEST_F(TagWriting, APolicyThatLeavesNothingIsLoggedWithItsCode) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "-metadata title=Old", 1.0);
    // The default DJ policy protects the title, which is the one field requested, so nothing is
    // left to write and the service reports that as an error instead of a silent success.
    EXPECT_THROW(service.write(TagWriteRequest{.title = "New"}, file, TagFieldPolicySet::djDefaults()),
                 TagWriterError);
    const auto lines = sandbox.logLines("tagging.write");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("error_type=TagWriterError"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("nserror_code=3 nserror_domain=KestruneCore.TagWriterError nserror_userInfo={}"),
              std::string::npos)
        << lines[1];
}

TEST_F(TagWriting, AReceiptThatCannotBeLoggedHasNoUndoAndSaysSo) {
    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    // Dropping the table makes storing the receipt fail while the audio file itself can still be
    // written.
    VelmoraTest::runSQL(store.databaseURL(), "DROP TABLE tag_write_log");
    const auto outcome = service.write(TagWriteRequest{.bpm = 100}, file, TagFieldPolicySet::djDefaults());
    EXPECT_FALSE(outcome.undoAvailable());
    EXPECT_NE(outcome.undoUnavailableReason->find("cannot be undone"), std::string::npos);
    const auto lines = sandbox.logLines("tagging.write");
    // The lines are attempt, record_failed and success, in that order: losing the receipt costs
    // the undo, not the write.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with("[tagging.write] record_failed | error=")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("[tagging.write] success |")) << lines[2];

    // A service without a repository has nowhere to keep the receipt, so its writes succeed with
    // no undo as well.
    TagWritingService unlogged(writers, nullptr, sandbox.log());
    EXPECT_FALSE(
        unlogged.write(TagWriteRequest{.bpm = 101}, file, TagFieldPolicySet::djDefaults()).undoAvailable());
}

} // namespace
