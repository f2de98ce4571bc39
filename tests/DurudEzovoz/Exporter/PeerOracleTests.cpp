// FFmpeg and libxml2 as independent judges of the FFMETADATA1 and Podlove XML texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "DurudEzovoz/Exporter/FFMetadataExporter.h"
#include "DurudEzovoz/Exporter/PodloveXMLExporter.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ChapterOracle.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;
using VelmoraTest::shellQuote;

namespace {

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string readText(const std::filesystem::path& file) {
    auto bytes = VelmoraTest::readBytes(file);
    return {bytes.begin(), bytes.end()};
}

// Titles FFmpeg must read back from our text exactly. (FFmpeg 5.1 also takes a backslash that is
// itself escaped as escaping the line end after it, so a title ending in a backslash is left to our
// own round trip.)
ChapterList hostileChapters() {
    return chapters({
        {0, "plain", 1.5},
        {1.5, "\\ = ; # all four", 2.25},
        {2.25, "quotes \"double\" 'single' & <tags>", 3.0},
        {3.0, "line\nbreak and crlf\r\nand cr\rend", 4.0},
        {4.0, "tab\there, control \x01\x1F, del \x7F", 4.5},
        {4.5, "emoji \xF0\x9F\x8E\xA7 \xE2\x80\xA8 sep \xC2\x85 nel \x0B vt", 5.0},
        {5.0, "[CHAPTER]", 6.0},
        {6.0, "START=1 title=x", 7.0},
        {7.0, "", 8.0},
        {8.0, "fraction", 8.0017},
        {9.0, "no end, ends at the next start"},
        {10.5, "no end either"},
        {3723.4567, "late", 360000.001},
        {360000.002, "last without end"},
    });
}

class ChapterPeerOracle : public ::testing::Test {
protected:
    void SetUp() override {
        audio_ = dir_ / "tone.mka";
        VelmoraTest::makeAudio(audio_, {1.0, 44100, 1, "sine=frequency=440:sample_rate={rate}", "-c:a flac"});
    }
    VelmoraTest::TempDir dir_;
    std::filesystem::path audio_;
};

} // namespace

TEST_F(ChapterPeerOracle, FFmpegReadsOurFFMetadataAsWeWroteIt) {
    ChapterList list = hostileChapters();
    auto ini = dir_ / "chapters.ini";
    writeText(ini, FFMetadataExporter::exportText(list));
    auto out = dir_ / "chaptered.mka";
    VelmoraTest::runFFmpeg("-i " + shellQuote(audio_.string()) + " -i " + shellQuote(ini.string()) +
                           " -map 0 -map_chapters 1 -c copy " + shellQuote(out.string()));
    auto probed = VelmoraTest::ffprobeChapters(out);
    ASSERT_EQ(probed.size(), list.count());
    for (std::size_t i = 0; i < probed.size(); ++i) {
        EXPECT_EQ(probed[i].startMs, ChapterTest::ms(list[i].start())) << i;
        AudioTimestamp end = list[i].end().value_or(
            i + 1 < list.count() ? std::max(list[i].start(), list[i + 1].start()) : list[i].start());
        EXPECT_EQ(probed[i].endMs, ChapterTest::ms(end)) << i;
        EXPECT_EQ(probed[i].title, list[i].title()) << i;
    }
}

TEST_F(ChapterPeerOracle, WeReadFFmpegsFFMetadataAsFFprobeSeesTheChapters) {
    // FFmpeg's writer leaves a carriage return unescaped, which its own reader then takes as a line
    // end; such titles cannot survive FFmpeg's text at all.
    ChapterList list = chapters({{0, "a\\b=c;d#e", 1.25},
                                 {1.25, "two\nlines", 2.0},
                                 {2.0, "tab\t\xF0\x9F\x8E\xA7 \"q\" & <x>", 3.0},
                                 {3.0, "[CHAPTER]", 360000.5}});
    auto ini = dir_ / "ours.ini";
    writeText(ini, FFMetadataExporter::exportText(list));
    auto chaptered = dir_ / "chaptered.mka";
    VelmoraTest::runFFmpeg("-i " + shellQuote(audio_.string()) + " -i " + shellQuote(ini.string()) +
                           " -map 0 -map_chapters 1 -c copy " + shellQuote(chaptered.string()));
    auto theirs = dir_ / "theirs.ini";
    VelmoraTest::runFFmpeg("-i " + shellQuote(chaptered.string()) + " -f ffmetadata " +
                           shellQuote(theirs.string()));

    ChapterList read = FFMetadataExporter::importChapters(readText(theirs));
    auto probed = VelmoraTest::ffprobeChapters(chaptered);
    ASSERT_EQ(read.count(), probed.size());
    ASSERT_EQ(read.count(), list.count());
    for (std::size_t i = 0; i < probed.size(); ++i) {
        EXPECT_EQ(ChapterTest::ms(read[i].start()), probed[i].startMs) << i;
        EXPECT_EQ(ChapterTest::ms(*read[i].end()), probed[i].endMs) << i;
        EXPECT_EQ(read[i].title(), probed[i].title) << i;
        EXPECT_EQ(read[i].title(), list[i].title()) << i;
    }
}

TEST_F(ChapterPeerOracle, XmllintAcceptsOurPodloveXML) {
    if (VelmoraTest::runCommand("xmllint --version") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    ChapterList list = hostileChapters();
    list.append(Chapter(AudioTimestamp(400000), "bad \xFF\xC3 bytes \xEF\xBF\xBF", std::nullopt,
                        URL::parse("https://example.org/?a=1&b='2'")));
    auto xml = dir_ / "chapters.xml";
    writeText(xml, PodloveXMLExporter::exportText(list));
    int status = 0;
    std::string messages =
        VelmoraTest::captureCommand("xmllint --noout " + shellQuote(xml.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << messages;
    // libxml2 reads the titles back as we do: what XML can carry survives, the rest was dropped.
    std::string titles = VelmoraTest::captureCommand(
        "xmllint --xpath \"string(//*[local-name()='chapter'][4]/@title)\" " + shellQuote(xml.string()));
    EXPECT_EQ(titles, "line\nbreak and crlf\r\nand cr\rend\n"); // xmllint ends its answer with a line feed
}
