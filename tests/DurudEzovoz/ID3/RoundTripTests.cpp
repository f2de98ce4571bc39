/*
 * Writes tags with ID3Writer and reads them back with ID3Reader, expecting equal metadata and
 * chapters and unchanged audio. The parameterized test takes each version and text flavour through
 * a write and then a modify without changes, and checks the encoding byte chosen for the title.
 * The plain tests cover empty fields and chapters without end times.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3Writer.h"
#include "ID3Fixture.h"

using namespace DurudEzovoz;

namespace {

struct Case {
    ID3Version version;
    std::string flavour;
    std::uint8_t expectedTitleEncoding;
};

// Test names may hold only letters, digits and underscores, so the flavour appears as its byte
// length: the first case gives "v23_0_11". The instantiation appends the index to keep names
// unique.
std::string name(const Case& c) {
    return std::string(c.version == ID3Version::v2_3 ? "v23_" : "v24_") +
           std::to_string(c.expectedTitleEncoding) + "_" + std::to_string(c.flavour.size());
}

// The encoding byte of the first frame with this id in the file's tag.
int encodingByteOf(const std::filesystem::path& file, const std::string& id) {
    auto bytes = VelmoraTest::readBytes(file);
    std::string s(bytes.begin(), bytes.end());
    auto at = s.find(id);
    // A frame header is 10 bytes long, so the encoding byte of a text frame sits 10 bytes past the
    // start of its id.
    return at == std::string::npos ? -1 : bytes[at + 10];
}

} // namespace

class ID3RoundTrip : public ID3Fixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ID3RoundTrip, EveryModelledFieldReadsBackEqualAndTheAudioIsUntouched) {
    const Case c = GetParam();
    auto file = freshMP3();
    const auto audioBefore = VelmoraTest::audioPayloadHash(file);
    const AudioFileInfo info = fullInfo(c.flavour);

    ID3Writer().write(info, file, c.version);
    AudioFileInfo back = ID3Reader().read(file);
    EXPECT_EQ(back.metadata, info.metadata);
    EXPECT_TRUE(sameChapterContent(back.chapters, info.chapters));
    EXPECT_FALSE(back.duration.has_value());
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audioBefore);
    EXPECT_EQ(ID3Reader().readRawFrames(file).header.version, c.version);
    EXPECT_EQ(encodingByteOf(file, "TIT2"), c.expectedTitleEncoding);

    // A modify that changes nothing keeps every frame and still reads back equal.
    ID3Writer().modify(back, file, c.version);
    EXPECT_EQ(ID3Reader().read(file).metadata, info.metadata);
    EXPECT_EQ(VelmoraTest::audioPayloadHash(file), audioBefore);
}

// Encoding 0 is Latin-1, 1 is UTF-16 and 3 is UTF-8. In 2.3 the accented text still fits Latin-1
// while Japanese and emoji need UTF-16; 2.4 is expected to use UTF-8 even for ASCII.
INSTANTIATE_TEST_SUITE_P(
    VersionsAndEncodings, ID3RoundTrip,
    ::testing::Values(Case{ID3Version::v2_3, "plain ascii", 0},
                      Case{ID3Version::v2_3, "Caf\xC3\xA9 \xC3\x9F", 0},
                      Case{ID3Version::v2_3, "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x9C\x93", 1},
                      Case{ID3Version::v2_3, "emoji \xF0\x9F\x8E\xB5", 1},
                      Case{ID3Version::v2_4, "plain ascii", 3}, Case{ID3Version::v2_4, "Caf\xC3\xA9", 3},
                      Case{ID3Version::v2_4, "\xE6\x97\xA5\xE6\x9C\xAC emoji \xF0\x9F\x8E\xB5", 3}),
    [](const ::testing::TestParamInfo<Case>& i) { return name(i.param) + "_" + std::to_string(i.index); });

// An empty title must come back as empty, not as missing, and a rating of 0 must not turn into no
// rating. The second pass writes over the tag of the first.
TEST_F(ID3Fixture, EmptyAndAbsentFieldsStayDistinct) {
    auto file = freshMP3();
    AudioFileInfo info;
    info.metadata.title = "";
    info.metadata.comment = "";
    info.metadata.rating = 0;
    for (auto v : {ID3Version::v2_3, ID3Version::v2_4}) {
        ID3Writer().write(info, file, v);
        AudioFileInfo back = ID3Reader().read(file);
        EXPECT_EQ(back.metadata, info.metadata);
        EXPECT_FALSE(back.metadata.artist.has_value());
        EXPECT_TRUE(back.chapters.isEmpty());
    }
}

// A takes B's start as its end and B takes C's, so they end at 60 and 120 seconds. C has no
// successor and ends at 120.001.
TEST_F(ID3Fixture, ChaptersWithoutEndsGetTheNextStartAndLastPlusOneMillisecond) {
    auto file = freshMP3();
    AudioFileInfo info;
    info.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(0), "A"));
    info.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(60), "B"));
    info.chapters.append(DurudEzovoz::Chapter(AudioTimestamp(120), "C"));
    ID3Writer().write(info, file, ID3Version::v2_4);
    auto back = ID3Reader().read(file).chapters;
    ASSERT_EQ(back.count(), 3u);
    EXPECT_EQ(*back[0].end(), AudioTimestamp(60));
    EXPECT_EQ(*back[1].end(), AudioTimestamp(120));
    EXPECT_EQ(*back[2].end(), AudioTimestamp(120.001));
    EXPECT_EQ(back[2].title(), "C");
    auto raw = ID3Reader().readRawFrames(file);
    // The table of contents is expected ahead of the chapter frames, and its child ids must name
    // them in playing order.
    const auto* toc = raw.frames.at(0).as<ID3Frames::TableOfContents>();
    ASSERT_NE(toc, nullptr);
    EXPECT_EQ(toc->elementID, "toc1");
    EXPECT_EQ(toc->childElementIDs, (std::vector<std::string>{"chp0", "chp1", "chp2"}));
}
