/*
 * Covers the FLAC writer from its pure steps up to whole files. New values are merged into the
 * list of comments, the result replaces the comment block, and padding is adjusted so that the
 * metadata region keeps its size where it can, which lets the audio frames stay where they are.
 * The file tests then read the existing tags, write under a policy, and check the receipt, the
 * backup and the untouched audio. They also hold the writer to leaving the file alone when it
 * refuses a write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneSupport/ReadOnlyFile.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Counts 4 header bytes for each block plus its payload, but not the 4-byte marker in front.
// rebuildBlocks receives the old region's size counted in this way.
std::uint64_t regionSize(const std::vector<FLACMetadataBlock>& blocks) {
    std::uint64_t n = 0;
    for (const auto& b : blocks)
        n += 4 + b.payload.size();
    return n;
}

// Returns a pointer into the given vector, or null when the type is absent, so the vector has to
// outlive its use.
const FLACMetadataBlock* firstOfType(const std::vector<FLACMetadataBlock>& blocks, std::uint8_t type) {
    for (const auto& b : blocks)
        if (b.type == type)
            return &b;
    return nullptr;
}

TEST(FLACTagWriterBlocks, PaddingAbsorbsTheChange) {
    const FLACMetadataBlock info{false, 0, Bytes(34)};
    const Bytes oldComments(200, 'c');
    struct Case {
        const char* name;
        std::vector<FLACMetadataBlock> blocks;
        std::size_t newPayload;
        std::int64_t growth;  // new region size minus old
        std::int64_t padding; // payload of the first PADDING after, -1 when none
    };
    // In the first row the comments grow from 200 to 300 bytes and the padding gives up those 100,
    // from 8192 to 8092. In the second, 50 bytes cannot cover 100, so the region goes from 296 to
    // 38 + 304 + 4100 = 4442, a growth of 4146. In the shrinking row the 10 freed bytes become the
    // padding's payload, and its 4-byte header is the growth.
    const Case cases[] = {
        {"padding takes growth", {info, {false, 4, oldComments}, {true, 1, Bytes(8192)}}, 300, 0, 8092},
        // A region that must grow leaves room for the next write.
        {"padding too small grows", {info, {false, 4, oldComments}, {true, 1, Bytes(50)}}, 300, 4146, 4096},
        {"no padding, shrink appends one", {info, {true, 4, oldComments}}, 190, 4, 10},
        {"no padding, growth grows the file", {info, {true, 4, oldComments}}, 240, 4140, 4096},
        {"exact fit changes nothing", {info, {false, 4, oldComments}, {true, 1, Bytes(10)}}, 200, 0, 10},
    };
    for (const auto& c : cases) {
        const auto out =
            FLACTagWriter::rebuildBlocks(c.blocks, Bytes(c.newPayload, 'n'), regionSize(c.blocks));
        // The sizes are unsigned, so both are made signed before the subtraction; a region that
        // shrank would otherwise show up as a huge number.
        EXPECT_EQ(static_cast<std::int64_t>(regionSize(out)) -
                      static_cast<std::int64_t>(regionSize(c.blocks)),
                  c.growth)
            << c.name;
        const auto* pad = firstOfType(out, FLACMetadataBlock::padding);
        EXPECT_EQ(pad ? static_cast<std::int64_t>(pad->payload.size()) : -1, c.padding) << c.name;
        EXPECT_EQ(firstOfType(out, 4)->payload.size(), c.newPayload) << c.name;
    }
}

TEST(FLACTagWriterBlocks, CommentBlocksAreReplacedInPlaceOrInsertedAfterTheFirst) {
    const FLACMetadataBlock info{false, 0, Bytes(34)};
    const FLACMetadataBlock picture{false, 6, Bytes(10, 'p')};
    auto out = FLACTagWriter::rebuildBlocks({info, picture}, Bytes{1}, 4 + 34 + 4 + 10);
    // At least three blocks, not exactly three, because padding may follow. The assertion stops
    // the test before the indexing below could run past the end.
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1].type, 4);
    EXPECT_EQ(out[2], picture);

    // With two comment blocks, both get the new payload and the picture between them keeps its
    // place, so no stale copy of the old comments remains.
    out = FLACTagWriter::rebuildBlocks({info, {false, 4, Bytes{9}}, picture, {true, 4, Bytes{8}}},
                                       Bytes{1, 2}, 100);
    EXPECT_EQ(out[1].payload, (Bytes{1, 2}));
    EXPECT_EQ(out[3].payload, (Bytes{1, 2}));
}

TEST(FLACTagWriterComments, UnmanagedCommentsStayByteForByte) {
    const std::vector<std::string> before = {
        "ARTIST=One",      "replaygain_track_gain=-6.20 dB",
        "camelot=1A",      "no equals sign",
        "ARTIST=Two",      "Year=1999",
        "DATE=1998-01-02", std::string("COMMENT=\xFF\xFE"),
        "CAMELOT=2B",
    };
    // The request holds the values and the set passed with it says which fields may be touched.
    // ARTIST is in neither, so both of its entries survive with their order and spelling.
    const TagWriteRequest request{.year = 2024, .bpm = 127.5, .camelotKey = "8A", .lufsIntegrated = -8.456};
    const auto after = FLACTagWriter::mergeComments(
        before, request, {TagField::year, TagField::bpm, TagField::camelotKey, TagField::lufsIntegrated});
    // A managed field is written at the place of its first old entry, under its standard key, and
    // its later entries are dropped: DATE=2024 stands where Year=1999 was. Fields with no old
    // entry go to the end. The tempo is written twice, rounded as 128 and with its decimals as
    // 127.50.
    const std::vector<std::string> expected = {
        "ARTIST=One",
        "replaygain_track_gain=-6.20 dB",
        "CAMELOT=8A", // the lower-case one's place; the later upper-case one goes
        "no equals sign",
        "ARTIST=Two",
        "DATE=2024", // YEAR and DATE mean the same field
        std::string("COMMENT=\xFF\xFE"),
        "BPM=128",
        "BPM_FLOAT=127.50",
        "LUFS_INTEGRATED=-8.46",
    };
    EXPECT_EQ(after, expected);
}

TEST(FLACTagWriterComments, ReadingMapsKeysInAnyCase) {
    const auto tags = FLACTagWriter::parseVorbisCommentsToReadTags(VelmoraTest::vorbisPayload(
        "v", {"title=T", "DATE=2019-05-01", "bpm= 128", "initialkey=A minor", "Camelot=8A", "CUSTOM=x",
              "noequals", "lufs_integrated=-8.46", "TITLE=Later"}));
    EXPECT_EQ(tags.title, "Later"); // a later comment wins
    // The year is taken from the digits at the start of the date, so 2019-05-01 gives 2019 while
    // "May 2019" gives none.
    EXPECT_EQ(tags.year, 2019);
    EXPECT_FALSE(tags.bpm); // a leading blank is no number
    EXPECT_EQ(tags.musicalKey, "A minor");
    EXPECT_EQ(tags.camelotKey, "8A");
    // Custom fields are stored under upper-case keys, so Camelot in the file is found as CAMELOT.
    // It is there in addition to the typed camelotKey.
    EXPECT_EQ(tags.customFields.at("CAMELOT"), "8A");
    EXPECT_EQ(tags.customFields.at("CUSTOM"), "x");
    EXPECT_EQ(tags.lufsIntegrated, -8.46);
    EXPECT_EQ(
        FLACTagWriter::parseVorbisCommentsToReadTags(VelmoraTest::vorbisPayload("v", {"DATE=May 2019"})).year,
        std::nullopt);
    // A payload too short to parse yields empty tags here and does not throw; reading is lenient
    // where writing is strict.
    EXPECT_EQ(FLACTagWriter::parseVorbisCommentsToReadTags(Bytes{1, 2}), ReadTags{});
}

// Gives each test a fresh FLAC file whose comments are known. SetUp runs after the members are
// built, so the sandbox directory exists by the time the file is made in it. The bpm key is in
// lower case on purpose, so that a write has to recognise and replace it.
class FLACTagWriterFile : public ::testing::Test {
protected:
    void SetUp() override {
        file = VelmoraTest::makeTaggable(sandbox.path(), "flac");
        VelmoraTest::setFLACVorbisBlock(
            file, VelmoraTest::vorbisPayload("keep this vendor", {"TITLE=Song", "bpm=99"}));
    }
    VelmoraTest::TaggingSandbox sandbox;
    fs::path file;
    FLACTagWriter writer{sandbox.backups()};
};

TEST_F(FLACTagWriterFile, WriteVerifiesKeepsTheFramesAndLeavesABackup) {
    const Bytes original = VelmoraTest::readBytes(file);
    // Hashing the decoded sound is a second check that does not rest on the writer's own idea of
    // where the audio lies.
    const std::string decoded = VelmoraTest::decodedAudioHash(file);
    const TagWriteRequest request{.title = "Other",
                                  .bpm = 127.5,
                                  .camelotKey = "8A",
                                  .musicalKey = "A minor",
                                  .transcodeSuspected = false};
    const ReadTags existing = writer.read(file);
    EXPECT_EQ(existing.bpm, 99);
    const TagWriteReceipt receipt = writer.write(request, file, existing, TagFieldPolicySet::djDefaults());

    // The title is missing because the policy protects it, and musicalKey comes before camelotKey
    // although the request lists them the other way round. The list has a fixed order of its own.
    EXPECT_EQ(receipt.changedFields,
              (std::vector<std::string>{"bpm", "musicalKey", "camelotKey", "transcodeSuspected"}));
    // Equal hashes before and after are the proof that the audio was not changed. A SHA-256 in hex
    // is 64 characters long.
    EXPECT_EQ(receipt.preWriteAudioSHA256, receipt.postWriteAudioSHA256);
    EXPECT_EQ(receipt.preWriteAudioSHA256.size(), 64u);
    EXPECT_EQ(receipt.fileURL, file);
    EXPECT_EQ(receipt.backupPath, sandbox.backups()->backupURL(receipt.id));
    // The backup holds the metadata, not the frames.
    EXPECT_LT(fs::file_size(receipt.backupPath), 64u * 1024);
    EXPECT_EQ(writer.audioHash(file), receipt.postWriteAudioSHA256);
    EXPECT_EQ(VelmoraTest::decodedAudioHash(file), decoded);

    const ReadTags after = writer.read(file);
    EXPECT_EQ(after.title, "Song"); // protected
    EXPECT_EQ(after.bpm, 128);
    EXPECT_EQ(after.customFields.at("BPM_FLOAT"), "127.50");
    EXPECT_EQ(after.transcodeSuspected, false);
    // The metadata is a temporary that lives until the end of this statement, which is long enough
    // for parse to read the payload.
    const auto comments =
        VorbisCommentBlock::parse(FLAC::read(KestruneSupport::ReadOnlyFile(file)).first(4)->payload);
    EXPECT_EQ(comments.vendor, "keep this vendor");
    EXPECT_EQ(comments.comments[0], "TITLE=Song");
    // The new tempo took the place of bpm=99, right behind the title, instead of being added as a
    // second entry.
    EXPECT_EQ(comments.comments[1], "BPM=128");
    // The region kept its size: ffmpeg leaves padding, which took the growth.
    EXPECT_EQ(fs::file_size(file), original.size());
    // It was written in place, through the journal, which holds nothing once it is done; the
    // backup rebuilds the old file byte for byte.
    EXPECT_EQ(sandbox.backups()->journal().pendingEntries(), 0);
    // The backup has no audio in it, so restore is given a way to find the audio in the current
    // file and puts the old metadata around it.
    sandbox.backups()->restore(receipt.backupPath, file,
                               [&](const KestruneSupport::ReadOnlyFile& f) { return writer.audioSpan(f); });
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
    // Nothing but the file and its backup: no working files left beside it.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velmora-")) << e.path();
}

TEST_F(FLACTagWriterFile, NothingToWriteTouchesNothing) {
    const Bytes original = VelmoraTest::readBytes(file);
    const ReadTags existing = writer.read(file);
    try {
        // The file already has a title and the conservative preset does not let it be replaced.
        // The refusal must come before the backup is taken, which is why no backup file may exist
        // afterwards.
        writer.write(TagWriteRequest{.title = "New"}, file, existing,
                     toPolicySet(SafetyPreset::conservative));
        FAIL() << "wrote";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e, TagWriterError::writeFailure(file.string(), "no fields to write after policy"));
    }
    EXPECT_TRUE(sandbox.backupFiles().empty());
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
}

TEST_F(FLACTagWriterFile, ABrokenCommentBlockIsRefusedNotReplaced) {
    // The vendor string claims 5 bytes and has one, so the block cannot be decoded although the
    // FLAC structure around it is intact.
    VelmoraTest::setFLACVorbisBlock(file, Bytes{5, 0, 0, 0, 'a'});
    const Bytes original = VelmoraTest::readBytes(file);
    // Reading shows such a file as having no tags. A write must not draw the same conclusion,
    // because it would then replace comments it could not read.
    EXPECT_EQ(writer.read(file), ReadTags{});
    try {
        writer.write(TagWriteRequest{.bpm = 120}, file, {}, TagFieldPolicySet::djDefaults());
        FAIL() << "wrote";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::parseFailure);
    }
    EXPECT_TRUE(sandbox.backupFiles().empty());
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
}

TEST_F(FLACTagWriterFile, NotAFLACFileIsAParseFailure) {
    VelmoraTest::writeBytes(file, Bytes(100, 0));
    try {
        writer.read(file);
        FAIL() << "read";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e, TagWriterError::parseFailure("flac", "missing fLaC magic"));
    }
    // A file that cannot be opened is reported with the same error type as a broken one, so
    // callers need to catch only one.
    EXPECT_THROW(writer.read(sandbox / "missing.flac"), TagWriterError);
}

} // namespace
