/*
 * Tests the sequence that surrounds a tag write, using a toy format of tag bytes around 1000 bytes
 * of 'a' in place of real audio. The sequence takes a backup, records a receipt, changes the file
 * either in place or by way of a new file, and then checks that the audio is still the same. If a
 * step fails, the file has to end up as it was and a recorded receipt has to be withdrawn.
 * Recording hooks, inode numbers and the journal's count of pending entries make that order
 * visible from outside.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"
#include "KestruneSupport/FileHashing.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// A file of `prefix` bytes of tag in front of 1000 bytes of "audio".
Bytes fileWith(std::size_t prefix, char tag) {
    Bytes b(prefix, static_cast<std::uint8_t>(tag));
    b.insert(b.end(), 1000, 'a');
    return b;
}

// The "audio" is whatever follows the run of tag bytes at the start.
AudioSpan locateAudio(const KestruneSupport::ReadOnlyFile& file) {
    // The first 'a' marks the start of the audio, so a tag used with this function must not
    // contain that letter unless a test wants the audio to be found too early. With no 'a' at all
    // the span is empty and starts at the end of the file.
    Bytes all(file.size());
    file.readAt(0, all.data(), all.size());
    const auto at = static_cast<std::uint64_t>(std::find(all.begin(), all.end(), 'a') - all.begin());
    return {at, file.size() - at};
}

// Collects what the hooks are told. The copy of the file made at each recording is what shows
// whether the receipt came before the change.
struct Recorded {
    std::vector<TagWriteReceipt> receipts;
    std::vector<Bytes> fileWhenRecorded;
    std::vector<KestruneSupport::UUID> retracted;
};

// The record is captured by reference and must outlive the write, while the path is copied. The
// third hook is left empty.
ReceiptHooks hooks(Recorded& r, const fs::path& file) {
    return {[&r, file](const TagWriteReceipt& receipt) {
                r.receipts.push_back(receipt);
                r.fileWhenRecorded.push_back(VelmoraTest::readBytes(file));
            },
            [&r](const KestruneSupport::UUID& id) { r.retracted.push_back(id); },
            {}};
}

// The receipt is recorded before the file changes; a write in place leaves no journal entry, and
// the backup holds only what lies outside the audio yet restores the file byte for byte.
TEST(GuardedTagWrite, RecordsBeforeWritingAndBacksUpOnlyWhatChanges) {
    // A new prefix of 10 bytes has the old length and can be written in place; one of 30 bytes
    // moves the audio and needs a new file. The promises checked below are the same for both.
    for (std::size_t newPrefix : {10u, 30u}) {
        VelmoraTest::TaggingSandbox sandbox;
        const fs::path file = sandbox / "a.bin";
        const Bytes original = fileWith(10, 'o');
        VelmoraTest::writeBytes(file, original);
        Recorded recorded;
        const KestruneSupport::ReadOnlyFile source(file);
        // The audio is hashed afterwards from newPrefix to the end, because that is where it
        // begins once the new tag is in front of it: at 10 or at 30.
        const TagWriteReceipt receipt = performGuardedWrite(GuardedTagWrite{
            .url = file,
            .source = source,
            .audio = {10, 1000},
            .fields = {TagField::bpm},
            .backups = *sandbox.backups(),
            .receipts = hooks(recorded, file),
            .locate = locateAudio,
            .newPrefix = Bytes(newPrefix, 'n'),
            .newSuffix = {},
            .replaceWholeFile = {},
            .postHash = [&] { return KestruneSupport::sha256HexOfFile(file, newPrefix); },
        });
        EXPECT_EQ(VelmoraTest::readBytes(file), fileWith(newPrefix, 'n')) << newPrefix;
        ASSERT_EQ(recorded.receipts.size(), 1u);
        EXPECT_EQ(recorded.receipts[0], receipt);
        // At the moment of recording the file still had its old bytes. A crash in the middle of
        // the write would therefore find a receipt that leads to the backup.
        EXPECT_EQ(recorded.fileWhenRecorded[0], original);
        EXPECT_TRUE(recorded.retracted.empty());
        EXPECT_EQ(receipt.preWriteAudioSHA256, KestruneSupport::sha256HexOfFile(file, newPrefix));
        EXPECT_EQ(receipt.postWriteAudioSHA256, receipt.preWriteAudioSHA256);
        EXPECT_EQ(sandbox.backups()->journal().pendingEntries(), 0);
        // The 10 bytes outside the audio and a header of lengths and three hashes; never the audio.
        EXPECT_LT(fs::file_size(receipt.backupPath), 10u + 350u);

        // For the 30-byte prefix the audio now starts at 30, so restore has to locate it in the
        // file as it is and cannot reuse the old offset of 10.
        sandbox.backups()->restore(receipt.backupPath, file, locateAudio);
        EXPECT_EQ(VelmoraTest::readBytes(file), original) << newPrefix;
    }
}

// Tags on both sides of the audio (an MP4 movie box after its media data): the one side that
// changes is written in place; a change of both sides, or of a length, makes a new file.
TEST(GuardedTagWrite, WritesTheOneChangedSideInPlace) {
    struct Case {
        const char* name;
        char prefix;
        std::size_t suffixLength;
        char suffix;
        bool inPlace;
    };
    // Each row is set against an original of ten 'o', the audio and twenty 's'. A side that
    // repeats its old bytes counts as unchanged: the second row passes a suffix, but the same one.
    const Case cases[] = {
        {"suffix changes", 'o', 20, 'n', true},
        {"prefix changes", 'n', 20, 's', true},
        {"both change", 'n', 20, 'n', false},
        {"suffix grows", 'o', 40, 'n', false},
    };
    for (const auto& c : cases) {
        VelmoraTest::TaggingSandbox sandbox;
        const fs::path file = sandbox / "a.bin";
        const auto make = [](char prefix, std::size_t suffixLength, char suffix) {
            Bytes b = fileWith(10, prefix);
            b.insert(b.end(), suffixLength, static_cast<std::uint8_t>(suffix));
            return b;
        };
        const Bytes original = make('o', 20, 's');
        VelmoraTest::writeBytes(file, original);
        // The inode tells the two ways of writing apart. A write in place keeps it, while a new
        // file put under the old name brings its own.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        // The prefix is 10 bytes long in all the rows, so the audio stays at 10 and locate can
        // return a constant. locateAudio would not do here, as it counts everything after the
        // first 'a' as audio and so takes in the suffix.
        const AudioSpan audio{10, 1000};
        Recorded recorded;
        const KestruneSupport::ReadOnlyFile source(file);
        const TagWriteReceipt receipt = performGuardedWrite(GuardedTagWrite{
            .url = file,
            .source = source,
            .audio = audio,
            .fields = {TagField::bpm},
            .backups = *sandbox.backups(),
            .receipts = hooks(recorded, file),
            .locate = [&](const KestruneSupport::ReadOnlyFile&) { return audio; },
            .newPrefix = Bytes(10, static_cast<std::uint8_t>(c.prefix)),
            .newSuffix = Bytes(c.suffixLength, static_cast<std::uint8_t>(c.suffix)),
            .replaceWholeFile = {},
            .postHash = [&] { return KestruneSupport::sha256HexOfFile(file, 10, 1000); },
        });
        EXPECT_EQ(VelmoraTest::readBytes(file), make(c.prefix, c.suffixLength, c.suffix)) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace) << c.name;
        EXPECT_EQ(sandbox.backups()->journal().pendingEntries(), 0) << c.name;

        // After the suffix has grown from 20 to 40 bytes, restoring must also shorten the file
        // again, which the comparison of the full content checks.
        sandbox.backups()->restore(receipt.backupPath, file,
                                   [&](const KestruneSupport::ReadOnlyFile&) { return audio; });
        EXPECT_EQ(VelmoraTest::readBytes(file), original) << c.name;
    }
}

// Every failure after the backup leaves the file as it was and takes the receipt back. A new file
// that fails its check before it takes the old one's place may fail before the backup: it needs
// one only where it bears a name while it is written.
TEST(GuardedTagWrite, EveryFailureAfterTheBackupLeavesTheFileAndTakesTheReceiptBack) {
    // Each row picks the way of writing through newPrefix and the point of failure through the two
    // flags. An empty underlyingStart means that the reason text is not checked.
    struct Case {
        const char* name;
        std::string newPrefix; // none: the writer replaces the file itself
        bool writeThrows;
        bool hashThrows;
        TagWriterError::Kind expected;
        std::string underlyingStart;
    };
    // With ten 'n' the length is unchanged and the write goes in place. "audio changed" needs no
    // real damage: the hash callback returns "after", which cannot equal a SHA-256 in hex, so the
    // check sees a difference. In the last row the letters 'a' at the end of the tag are taken for
    // audio.
    const Case cases[] = {
        {"new file fails", "", true, false, TagWriterError::Kind::writeFailure, "disk on fire"},
        {"in place, file cannot be checked", "nnnnnnnnnn", false, true, TagWriterError::Kind::writeFailure,
         "post-write check: "},
        {"in place, audio changed", "nnnnnnnnnn", false, false, TagWriterError::Kind::audioDataAltered, ""},
        // A new tag that misstates its own length: the format finds the audio five bytes early.
        {"new file, audio found elsewhere", "nnnnnnnnnnnnnnnnnnnnaaaaa", false, false,
         TagWriterError::Kind::audioDataAltered, ""},
    };
    for (const auto& c : cases) {
        VelmoraTest::TaggingSandbox sandbox;
        const fs::path file = sandbox / "a.bin";
        const Bytes original = fileWith(10, 'o');
        VelmoraTest::writeBytes(file, original);
        Recorded recorded;
        const KestruneSupport::ReadOnlyFile source(file);
        try {
            // A missing prefix sends the write through replaceWholeFile, which throws a plain
            // runtime_error; it has to come out as a TagWriterError. The parse failure thrown by
            // the hash callback likewise has to come out as a write failure, with the prefix
            // "post-write check: ".
            performGuardedWrite(GuardedTagWrite{
                .url = file,
                .source = source,
                .audio = {10, 1000},
                .fields = {TagField::bpm},
                .backups = *sandbox.backups(),
                .receipts = hooks(recorded, file),
                .locate = locateAudio,
                .newPrefix = c.newPrefix.empty()
                                 ? std::nullopt
                                 : std::optional(Bytes(c.newPrefix.begin(), c.newPrefix.end())),
                .newSuffix = {},
                .replaceWholeFile = [&] { throw std::runtime_error("disk on fire"); },
                .postHash = [&]() -> std::string {
                    if (c.hashThrows)
                        throw TagWriterError::parseFailure("flac", "gone");
                    return "after";
                },
            });
            // ADD_FAILURE notes the problem and carries on, so the state of the file is still
            // checked and the remaining rows still run. FAIL would leave the test function.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const TagWriterError& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.name;
            if (!c.underlyingStart.empty()) {
                EXPECT_TRUE(e.payload().at(1).second.starts_with(c.underlyingStart))
                    << c.name << ": " << e.what();
            }
        }
        EXPECT_EQ(VelmoraTest::readBytes(file), original) << c.name;
        // A prefix of any length but 10, or none, means a new file. Such a write may fail before
        // or after its receipt is recorded, so the count may be zero or one, as long as as many
        // were retracted. A write in place must have recorded exactly one.
        const bool newFile = c.newPrefix.size() != 10;
        ASSERT_EQ(recorded.receipts.size(), newFile ? recorded.retracted.size() : 1u) << c.name;
        if (!recorded.receipts.empty()) {
            EXPECT_EQ(recorded.retracted, std::vector<KestruneSupport::UUID>{recorded.receipts[0].id})
                << c.name;
        }
        // An entry left behind would mark the write as unfinished although the old content is
        // already back.
        EXPECT_EQ(sandbox.backups()->journal().pendingEntries(), 0) << c.name;
    }
}

TEST(GuardedTagWrite, ABackupThatCannotBeTakenTouchesNothing) {
    VelmoraTest::TempDir dir;
    KestruneSupport::DebugLog log(KestruneSupport::DebugLog::Options{dir / "Logs", {}, false});
    // A regular file stands where the backup folder should be, so no backup can be created beneath
    // it, whatever the permissions of the user running the test.
    VelmoraTest::writeBytes(dir / "not-a-folder", Bytes{1});
    TagBackupStore backups(dir / "not-a-folder", log);
    const fs::path file = dir / "a.bin";
    VelmoraTest::writeBytes(file, fileWith(10, 'o'));
    // The write is asked to go through replaceWholeFile, whose callback sets this flag, so the
    // flag shows directly whether the sequence got as far as changing the file.
    bool wrote = false;
    Recorded recorded;
    const KestruneSupport::ReadOnlyFile source(file);
    try {
        performGuardedWrite(GuardedTagWrite{.url = file,
                                            .source = source,
                                            .audio = {10, 1000},
                                            .fields = {TagField::title},
                                            .backups = backups,
                                            .receipts = hooks(recorded, file),
                                            .locate = locateAudio,
                                            .newPrefix = std::nullopt,
                                            .newSuffix = {},
                                            .replaceWholeFile = [&] { wrote = true; },
                                            .postHash = [] { return std::string("x"); }});
        FAIL() << "wrote";
    } catch (const TagWriterError& e) {
        // The kind must be backupFailure and not writeFailure, which tells the caller that the
        // file had not been touched yet.
        EXPECT_EQ(e.kind(), TagWriterError::Kind::backupFailure);
    }
    EXPECT_FALSE(wrote);
    // Without a backup a receipt would promise an undo that cannot be kept, so none may have been
    // recorded.
    EXPECT_TRUE(recorded.receipts.empty());
}

} // namespace
