/*
 * Checks the LRC reader and writer through parse and exportText, by literal text, by expected
 * timestamps and by a round trip. The helper builds the sets that go into the writer, and parse
 * returns the same type, so the two directions can be compared with plain equality. Input without
 * a usable timed line must end in an ExportError instead of an empty set.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Lyrics/LRCParser.h"

using namespace DurudEzovoz;

namespace {

// Lines keep the order given here, which lets the writer test show that exportText does not sort.
SynchronizedLyrics set(std::string language, std::vector<std::pair<double, std::string>> lines) {
    SynchronizedLyrics s{std::move(language), ContentType::lyrics, "", {}};
    for (auto& [t, text] : lines)
        s.lines.push_back(LyricLine{AudioTimestamp(t), text, {}, std::nullopt});
    return s;
}

} // namespace

TEST(LRCParser, ReadsStampsTextsAndFractions) {
    // Text after the bracket is kept as it stands, leading space included. Seconds above 59 carry
    // over, so 00:75.00 becomes 75 s, and 1:2.50 is 60 + 2.5 = 62.5 s.
    auto s =
        LRCParser::parse("[00:12.34]Hello\n[00:12.345] Hello\n[1:2.50]x\n[00:75.00]y\n[-1:00.00]z", "und");
    ASSERT_EQ(s.lines.size(), 5u);
    // Sorted by time: -1:00 clamps to 0.
    EXPECT_EQ(s.lines[0].time, AudioTimestamp(0));
    EXPECT_EQ(s.lines[0].text, "z");
    EXPECT_EQ(s.lines[1].time, AudioTimestamp::milliseconds(12340));
    EXPECT_EQ(s.lines[1].text, "Hello");
    EXPECT_EQ(s.lines[2].time, AudioTimestamp::milliseconds(12345));
    EXPECT_EQ(s.lines[2].text, " Hello");
    EXPECT_EQ(s.lines[3].time, AudioTimestamp::milliseconds(62500));
    EXPECT_EQ(s.lines[4].time, AudioTimestamp(75));
    EXPECT_EQ(s.language, "und");
    EXPECT_EQ(s.contentType, ContentType::lyrics);
    EXPECT_EQ(s.descriptor, "");
}

TEST(LRCParser, SkipsMalformedStampsAndTagLines) {
    // A stamp needs minutes and a fraction of two or three digits. After the first stamp the rest
    // of the line is text, even if it looks like another stamp.
    auto s = LRCParser::parse("[ti:A.B]\n[offset:+250]\n[1:2.5]a\n[01:02]b\n[01:02.3456]c\n[:12.34]d\n"
                              "[00:01.00][00:05.00]Hi\nplain",
                              "eng");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].time, AudioTimestamp(1));
    EXPECT_EQ(s.lines[0].text, "[00:05.00]Hi");
    EXPECT_EQ(s.language, "eng");
}

TEST(LRCParser, FailsWithoutTimedLines) {
    try {
        LRCParser::parse("[ar:Someone]\n\nno stamps here\n", "und");
        FAIL();
    } catch (const ExportError& e) {
        EXPECT_EQ(e.kind(), ExportError::Kind::invalidData);
        EXPECT_EQ(e.payload(), "no valid timestamped lines found in LRC input");
    }
}

TEST(LRCParser, LanguageTagAndLineEnds) {
    // The first la tag wins, but it only replaces "und"; a caller who passes "eng" keeps it.
    EXPECT_EQ(LRCParser::parse("[la:deu]\n[la:fra]\r\n[00:01.00]x", "und").language, "fra");
    EXPECT_EQ(LRCParser::parse("[la:fra]\n[00:01.00]x", "eng").language, "eng");
    // Equal times must keep their input order, so a stays before a2.
    auto crlf = LRCParser::parse("[00:02.00]b\r\n[00:01.00]a\r\n[00:01.00]a2", "und");
    ASSERT_EQ(crlf.lines.size(), 3u);
    EXPECT_EQ(crlf.lines[0].text, "a");
    EXPECT_EQ(crlf.lines[1].text, "a2");
    EXPECT_EQ(crlf.lines[2].text, "b");
}

TEST(LRCParser, WritesStampsWithTruncatedHundredths) {
    EXPECT_EQ(LRCParser::exportText(set("und", {{1.5, "A"}, {0.25, "B"}})), "[00:01.50]A\n[00:00.25]B");
    // The time is rounded to milliseconds before the hundredths are cut: 59.9996 s becomes 60000
    // ms, while 1239 ms gives .23.
    EXPECT_EQ(LRCParser::exportText(set("und", {{59.9996, ""}})), "[01:00.00]");
    EXPECT_EQ(LRCParser::exportText(set("und", {{0.005, ""}})), "[00:00.00]");
    EXPECT_EQ(LRCParser::exportText(set("und", {{6000, ""}})), "[100:00.00]");
    EXPECT_EQ(LRCParser::exportText(set("und", {{1.239, "x"}})), "[00:01.23]x");
    EXPECT_EQ(LRCParser::exportText(set("eng", {{1, "x"}})), "[la:eng]\n[00:01.00]x");
    // Only "und" suppresses the la tag; an empty language still writes one.
    EXPECT_EQ(LRCParser::exportText(set("", {})), "[la:]");
    EXPECT_EQ(LRCParser::exportText(set("und", {})), "");
}

TEST(LRCParser, RoundTripKeepsTextsLanguageAndHundredths) {
    auto original = set("spa", {{0.5, "uno"}, {2.25, "dos"}, {61.01, "tres ] ["}});
    auto back = LRCParser::parse(LRCParser::exportText(original), "und");
    EXPECT_EQ(back, original);
}

TEST(LRCParser, HugeStampIsSkippedNotFatal) {
    auto s = LRCParser::parse("[99999999999999999:00.00]x\n[00:01.00]y", "und");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].text, "y");
}
