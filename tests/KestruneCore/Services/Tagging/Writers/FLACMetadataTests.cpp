/*
 * Checks the byte-level reading and writing of FLAC metadata. One layer splits a file into its
 * marker, a chain of blocks and the offset where audio begins; the other decodes the comment block
 * held in one of those payloads. Both are tested on hand-built bytes for what they accept, for the
 * exact offset at which they give up, and for giving back the same content when serialized again.
 * A last test compares reading from a file with parsing the same bytes in memory.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneCore/Services/Tagging/Writers/FLACMetadata.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the 4-byte block header: the type with 0x80 added when the block is the last, then the
// length as 24 bits, high byte first. For example, header(0x81, 1) gives 81 00 00 01, a final
// block of type 1 with one byte of payload.
Bytes header(std::uint8_t typeAndFlag, std::size_t length) {
    return {typeAndFlag, static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

const Bytes kMagic = {'f', 'L', 'a', 'C'};

// Joins the first two payload values, the format and the reason, so that a whole failure fits in
// one string. Other exception types pass through and fail the test.
std::string failureReason(const std::function<void()>& f) {
    try {
        f();
    } catch (const TagWriterError& e) {
        return e.payload().at(0).second + ": " + e.payload().at(1).second;
    }
    return "no failure";
}

TEST(FLACParse, BlockListsAndTheirFailures) {
    struct Case {
        const char* name;
        Bytes input;
        std::string failure; // "" when it parses
        std::size_t blocks;
        std::uint64_t audioOffset;
    };
    const Bytes fifty(50, 7);
    // Offsets in the messages count from the start of the input, marker included: the first header
    // sits at 4 and its payload at 8. In "second is last" the audio starts at 15, after 4 bytes of
    // marker, 4 + 2 of the first block and 4 + 1 of the second.
    const Case cases[] = {
        {"marker only", kMagic, "", 0, 4},
        {"empty", {}, "flac: missing fLaC magic", 0, 0},
        {"other marker", {'O', 'g', 'g', 'S', 0}, "flac: missing fLaC magic", 0, 0},
        {"short header", joined({kMagic, {0, 0, 0}}), "flac: truncated block header at 4", 0, 0},
        {"short payload", joined({kMagic, header(0, 100), fifty}),
         "flac: truncated block payload at 8 (len=100)", 0, 0},
        // Parsing stops at the block flagged last, whatever follows.
        {"second is last",
         joined({kMagic, header(0, 2), {1, 2}, header(0x81, 1), {0}, header(4, 1), {9}, {0xFF, 0xF8}}), "", 2,
         4 + 6 + 5},
        // Blocks that end exactly at the end without a last flag: no audio.
        {"no last flag", joined({kMagic, header(1, 3), {0, 0, 0}}), "", 1, 11},
    };
    for (const auto& c : cases) {
        // A row that expects a failure has no metadata to compare, so its block count and offset
        // are just fillers.
        if (!c.failure.empty()) {
            EXPECT_EQ(failureReason([&] { FLAC::parse(c.input); }), c.failure) << c.name;
            continue;
        }
        const FLACMetadata m = FLAC::parse(c.input);
        EXPECT_EQ(m.blocks.size(), c.blocks) << c.name;
        EXPECT_EQ(m.audioOffset, c.audioOffset) << c.name;
    }
}

TEST(FLACParse, SerializeFlagsOnlyTheFinalBlockAndRoundTrips) {
    // The blocks go in with their flags all set and then all clear. The output must be the same
    // kind of chain both times, because the flag follows from the position and not from what the
    // caller stored.
    for (bool flag : {true, false}) {
        const std::vector<FLACMetadataBlock> blocks = {
            {flag, 0, Bytes(34, 1)}, {flag, 4, {1, 2}}, {flag, 1, Bytes(5)}};
        const Bytes bytes = joined({kMagic, FLAC::serialize(blocks)});
        // The first header is at 4. Its block takes 4 + 34 = 38 bytes, so the second header is at
        // 42, and that block takes 4 + 2 = 6, so the third is at 48.
        EXPECT_EQ(bytes[4] & 0x80, 0);
        EXPECT_EQ(bytes[4 + 38] & 0x80, 0);
        EXPECT_EQ(bytes[4 + 38 + 6] & 0x80, 0x80);
        const FLACMetadata back = FLAC::parse(bytes);
        ASSERT_EQ(back.blocks.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back.blocks[i].type, blocks[i].type);
            EXPECT_EQ(back.blocks[i].payload, blocks[i].payload);
        }
        // No audio follows the blocks here, so the audio offset lands on the end of the bytes.
        EXPECT_EQ(back.audioOffset, bytes.size());
    }
    EXPECT_TRUE(FLAC::serialize({}).empty());
    // One byte over the limit must throw, since a length cut down to fit the header would make a
    // reader look for the next block in the wrong place.
    EXPECT_THROW(FLAC::serialize({{false, 1, Bytes(FLACMetadataBlock::maximumPayloadSize + 1)}}),
                 std::length_error);
}

TEST(FLACParse, ReadingAFileGivesWhatParsingItsBytesGives) {
    VelmoraTest::TempDir dir;
    const auto file = VelmoraTest::makeTaggable(dir.path(), "flac");
    const KestruneSupport::ReadOnlyFile f(file);
    const FLACMetadata fromFile = FLAC::read(f);
    const FLACMetadata fromBytes = FLAC::parse(VelmoraTest::readBytes(file));
    EXPECT_EQ(fromFile.blocks, fromBytes.blocks);
    EXPECT_EQ(fromFile.audioOffset, fromBytes.audioOffset);
    EXPECT_EQ(fromFile.blocks.at(0).type, 0); // STREAMINFO
    EXPECT_LT(fromFile.audioOffset, f.size());
}

TEST(VorbisCommentBlock, TruncationsAndByteExactRoundTrip) {
    // Each number in this format takes four bytes, low byte first. Empty input fails on the vendor
    // length at 0; four zero bytes give an empty vendor and fail on the comment count at 4.
    EXPECT_EQ(failureReason([] { VorbisCommentBlock::parse(Bytes{}); }), "vorbis: truncated at offset 0");
    EXPECT_EQ(failureReason([] {
                  VorbisCommentBlock::parse(Bytes{0, 0, 0, 0});
              }),
              "vorbis: truncated at offset 4");
    // A huge announced count reserves nothing and fails where the payload ends.
    EXPECT_EQ(failureReason([] {
                  VorbisCommentBlock::parse(Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
              }),
              "vorbis: truncated at offset 8");
    // The length 9 is read whole, so the failure is reported at offset 4, where the string itself
    // starts and only one byte is left.
    EXPECT_EQ(failureReason([] {
                  VorbisCommentBlock::parse(Bytes{9, 0, 0, 0, 'a'});
              }),
              "vorbis: truncated string of 9 bytes at offset 4");

    // A comment that is not UTF-8 keeps its bytes and its place.
    const std::vector<std::string> comments = {"TITLE=x", std::string("\xFF\xFE=bad"), "no equals sign", ""};
    const Bytes payload = VelmoraTest::vorbisPayload("vendor \xC3\xA9", comments);
    const VorbisCommentBlock block = VorbisCommentBlock::parse(payload);
    EXPECT_EQ(block.vendor, "vendor \xC3\xA9");
    EXPECT_EQ(block.comments, comments);
    // Equality with the input shows that nothing was normalised: a comment without an equals sign
    // and an empty one are written back as they came.
    EXPECT_EQ(block.serialize(), payload);
    // Bytes after the last comment are ignored.
    Bytes longer = payload;
    longer.push_back(1);
    EXPECT_EQ(VorbisCommentBlock::parse(longer), block);
}

} // namespace
