/*
 * Drives the tag writers through failing writes on real files in a sandbox and compares raw bytes
 * before and after. A test makes a fixture of the format under test, keeps its bytes, reads the
 * tags and hands them to write together with one shared request. The disk tests put the file or
 * the backups on a small tmpfs and are skipped where none can be mounted. Caught errors must be a
 * TagWriterError; another exception type would fail the test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// What a tag write leaves behind when the world goes wrong under it: a killed process, a full
// disk, a read-only folder, a symbolic link, a file cut short. Always the old file or the new one,
// and a typed error where the write could not be done.
namespace {

// Tests recognise a finished write by reading back the key "8A".
const TagWriteRequest kFaultRequest{
    .bpm = 127.5, .camelotKey = "8A", .lufsIntegrated = -8.46, .qualityGrade = "B"};

// Looks only at direct entries of the folder. A name in the result is a temporary file that a
// write left beside the audio file.
std::vector<std::string> workingFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".velmora-"))
            out.push_back(e.path().filename().string());
    return out;
}

// The parameter is the format name, which picks both the fixture and the writer.
class WriteFaults : public ::testing::TestWithParam<std::string> {};

// Works in three steps: an undisturbed write gives the expected new bytes, an unkilled run counts
// the rename events, then one run for each event is killed there. Comparing whole files relies on
// the writer giving identical bytes for identical input.
TEST_P(WriteFaults, AKillAtAnyRenameLeavesTheOldOrTheNewFile) {
    const std::string kind = GetParam();
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path original = VelmoraTest::makeTaggable(sandbox.path(), kind, "", 1.0);
    const Bytes oldBytes = VelmoraTest::readBytes(original);
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());

    // The new file, from an undisturbed write of a copy.
    const fs::path reference = sandbox / ("reference." + original.extension().string().substr(1));
    fs::copy_file(original, reference);
    writer->write(kFaultRequest, reference, writer->read(reference), TagFieldPolicySet::djDefaults());
    const Bytes newBytes = VelmoraTest::readBytes(reference);
    // If both versions were equal, the counts of old and new outcomes below would mean nothing.
    ASSERT_NE(newBytes, oldBytes);

    const fs::path work = sandbox / "work";
    fs::create_directories(work);
    const fs::path file = work / original.filename();
    // Starts from a fresh copy each time, because an earlier kill may have left the new file in
    // place. The tags are read outside the killed part, so only the write itself is interrupted.
    const auto attempt = [&](int killAt) {
        fs::remove(file);
        fs::copy_file(original, file);
        const ReadTags existing = writer->read(file);
        return VelmoraTest::runKilledAtRenameEvent(
            [&] { writer->write(kFaultRequest, file, existing, TagFieldPolicySet::djDefaults()); }, killAt);
    };
    // An event number far beyond the real count, so nothing is killed and the return value is the
    // number of events.
    const int events = attempt(1 << 30);
    if (events == 0) {
        // The new tag fitted the old one's room and went in place: no rename to be killed at. The
        // journal's own kill test covers that path.
        EXPECT_EQ(VelmoraTest::readBytes(file), newBytes);
        return;
    }
    // One rename gives two events, one on entry and one on leaving, so a single replaced file
    // already gives 2.
    ASSERT_GE(events, 2) << "a file replaced, entered and left";
    EXPECT_EQ(VelmoraTest::readBytes(file), newBytes);

    int sawOld = 0, sawNew = 0;
    for (int k = 0; k < events; ++k) {
        attempt(k);
        const Bytes now = VelmoraTest::readBytes(file);
        EXPECT_TRUE(now == oldBytes || now == newBytes)
            << kind << ": killed at event " << k << " of " << events;
        (now == oldBytes ? sawOld : sawNew)++;
    }
    // Killed from the backup's placing on, the old file stays until the new one replaces it.
    EXPECT_GT(sawOld, 0);
    // Both outcomes must occur over the whole loop; otherwise the kills would all have fallen on
    // one side of the replacement.
    EXPECT_GT(sawNew, 0);
}

TEST_P(WriteFaults, AFullDiskIsAnErrorOrACorrectWrite) {
    const std::string kind = GetParam();
    VelmoraTest::TaggingSandbox sandbox;
    // Holds 2048 KiB, a real size limit that makes writes run out of space without touching the
    // host's disk.
    VelmoraTest::ScopedTmpfs disk(sandbox / "disk", "size=2m");
    if (!disk.unavailable().empty())
        GTEST_SKIP() << disk.unavailable();
    // A file of well over half the disk: a second copy beside it cannot fit.
    const fs::path made =
        VelmoraTest::makeTaggable(sandbox.path(), kind, "", kind == "flac" ? 15.0 : 75.0, true);
    // Two copies of 1100 KiB need 2200 KiB and exceed the 2048 KiB disk, while a file below 1900
    // KiB still leaves room for itself.
    ASSERT_GT(fs::file_size(made), 1100u * 1024) << "the fixture must fill more than half of the disk";
    ASSERT_LT(fs::file_size(made), 1900u * 1024);
    const fs::path file = sandbox / "disk" / made.filename();
    fs::copy_file(made, file);
    const Bytes before = VelmoraTest::readBytes(file);
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());
    try {
        writer->write(kFaultRequest, file, writer->read(file), TagFieldPolicySet::djDefaults());
        EXPECT_EQ(writer->read(file).camelotKey, "8A"); // written in place: correct
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::writeFailure) << e.what();
        EXPECT_EQ(VelmoraTest::readBytes(file), before);
    }
    // Holds after success as well as failure: a half-written temporary file must not stay behind
    // on the full disk.
    EXPECT_EQ(workingFiles(file.parent_path()), std::vector<std::string>{});

    // Backups on the full disk: nothing is touched.
    TagBackupStore fullBackups(sandbox / "disk" / "TagBackups", sandbox.log());
    // Takes up the space that is still free, so the backup store has no room for its copy.
    VelmoraTest::writeBytes(sandbox / "disk" / "filler", Bytes(fs::space(sandbox / "disk").available, 0));
    const fs::path elsewhere = sandbox / ("elsewhere" + made.extension().string());
    fs::copy_file(made, elsewhere);
    // The store lives on the stack, so the pointer gets a deleter that does nothing. It is
    // declared before the writer and therefore outlives it.
    auto starved =
        VelmoraTest::makeWriter(kind, std::shared_ptr<TagBackupStore>(&fullBackups, [](TagBackupStore*) {}));
    try {
        starved->write(kFaultRequest, elsewhere, starved->read(elsewhere), TagFieldPolicySet::djDefaults());
        // Records the failure without leaving the test, so the comparison of the file's bytes
        // below still runs.
        ADD_FAILURE() << "backed up onto a full disk";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::backupFailure) << e.what();
    }
    EXPECT_EQ(VelmoraTest::readBytes(elsewhere), VelmoraTest::readBytes(made));
}

TEST_P(WriteFaults, AReadOnlyFolderIsATypedErrorAndTheFileStays) {
    const std::string kind = GetParam();
    VelmoraTest::TaggingSandbox sandbox;
    VelmoraTest::ScopedTmpfs disk(sandbox / "ro", "size=8m");
    if (!disk.unavailable().empty())
        GTEST_SKIP() << disk.unavailable();
    // Must be created before the remount, since nothing can be written to the folder afterwards.
    const fs::path file = VelmoraTest::makeTaggable(sandbox / "ro", kind, "", 1.0);
    const Bytes before = VelmoraTest::readBytes(file);
    if (!disk.remountReadOnly())
        GTEST_SKIP() << "the tmpfs cannot be remounted read-only here";
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());
    try {
        writer->write(kFaultRequest, file, writer->read(file), TagFieldPolicySet::djDefaults());
        FAIL() << "wrote to a read-only file system";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::writeFailure) << e.what();
    }
    EXPECT_EQ(VelmoraTest::readBytes(file), before);
}

// Replacing the path by a rename would turn the link into a plain file and leave its target
// untagged, so both the link and the target are checked.
TEST_P(WriteFaults, ASymlinkedFileIsWrittenWhereItPoints) {
    const std::string kind = GetParam();
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path real = VelmoraTest::makeTaggable(sandbox.path(), kind, "", 1.0);
    const Bytes before = VelmoraTest::readBytes(real);
    const fs::path link = sandbox / ("link" + real.extension().string());
    fs::create_symlink(real, link);
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());
    const TagWriteReceipt r =
        writer->write(kFaultRequest, link, writer->read(link), TagFieldPolicySet::djDefaults());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(writer->read(real).camelotKey, "8A");
    // The restore also goes through the link and must bring back the target's bytes. The writer
    // supplies the audio span, since where the audio lies depends on the format.
    sandbox.backups()->restore(r.backupPath, link,
                               [&](const KestruneSupport::ReadOnlyFile& f) { return writer->audioSpan(f); });
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(VelmoraTest::readBytes(real), before);
}

// The read is inside the try block too, so refusing the cut file while reading it is accepted like
// a refused write, as long as its bytes stay.
TEST_P(WriteFaults, AFileCutShortIsAnErrorOrACorrectWrite) {
    const std::string kind = GetParam();
    VelmoraTest::TaggingSandbox sandbox;
    const fs::path whole = VelmoraTest::makeTaggable(sandbox.path(), kind, "", 2.0);
    auto writer = VelmoraTest::makeWriter(kind, sandbox.backups());
    for (double fraction : {0.002, 0.6}) {
        const fs::path cut =
            VelmoraTest::truncatedCopy(whole, sandbox / ("cut" + whole.extension().string()), fraction);
        const Bytes before = VelmoraTest::readBytes(cut);
        try {
            const TagWriteReceipt r =
                writer->write(kFaultRequest, cut, writer->read(cut), TagFieldPolicySet::djDefaults());
            // On success the audio hash taken before the write must equal the one taken after it,
            // even though the audio is incomplete.
            EXPECT_EQ(r.preWriteAudioSHA256, r.postWriteAudioSHA256);
            EXPECT_EQ(writer->read(cut).camelotKey, "8A") << fraction;
        } catch (const TagWriterError& e) {
            EXPECT_EQ(VelmoraTest::readBytes(cut), before) << fraction << ": " << e.what();
        }
        // Both fractions use the same file name, so the first cut is cleared away before the
        // second.
        fs::remove(cut);
    }
}

// Runs the five tests above once for each format, 15 in all. A new format needs support in
// makeTaggable and makeWriter as well as a name here.
INSTANTIATE_TEST_SUITE_P(Formats, WriteFaults, ::testing::Values("flac", "mp3", "m4a"));

} // namespace
