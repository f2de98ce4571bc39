/*
 * Pins down the exact text that four chapter exporters write and what three of them read back.
 * Inputs are built with chapters(), each entry being a start, a title and, if given, an end;
 * imports come back as a ChapterList that is checked entry by entry. A thrown ExportError is
 * fetched with exportErrorOf and compared whole, while timestamp errors are another type and are
 * caught by hand. The tests share no state.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Exporter/CueSheetExporter.h"
#include "DurudEzovoz/Exporter/FFMetadataExporter.h"
#include "DurudEzovoz/Exporter/MP4ChapsExporter.h"
#include "DurudEzovoz/Exporter/MarkdownExporter.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;
using ChapterTest::exportErrorOf;

// ---- mp4chaps ----

TEST(MP4Chaps, WritesOneLinePerChapterWithMillisecondStarts) {
    // 3723.4567 s is 1 h, 2 min and 3.4567 s, and the fraction rounds to .457 instead of being cut
    // to .456. The end of 5.0 leaves no trace in the text.
    EXPECT_EQ(MP4ChapsExporter::exportText(chapters({{0, "Intro", 5.0}, {3723.4567, "Part 2"}})),
              "00:00:00.000 Intro\n01:02:03.457 Part 2\n");
    EXPECT_EQ(MP4ChapsExporter::exportText(ChapterList()), "\n");
    EXPECT_EQ(MP4ChapsExporter::exportText(chapters({{360000, "Late"}})), "100:00:00.000 Late\n");
}

TEST(MP4Chaps, ReadsTimesAndTitles) {
    struct Row {
        const char* text;
        double start;
        const char* title;
    };
    // "1:05" has two parts and so reads as minutes and seconds, 60 + 5 = 65. The run of blanks
    // after the time is dropped, but the two inside "A  B" stay. Trimming also covers the no-break
    // space U+00A0.
    for (const Row& r : {Row{"1:05 Intro", 65, "Intro"}, Row{"00:00:01.000   A  B", 1, "A  B"},
                         Row{"\t 00:01:00.5 Mid \u00A0\n", 60.5, "Mid"}}) {
        ChapterList list = MP4ChapsExporter::importChapters(r.text);
        ASSERT_EQ(list.count(), 1u) << r.text;
        EXPECT_EQ(list[0].start().timeInterval(), r.start) << r.text;
        EXPECT_EQ(list[0].title(), r.title) << r.text;
        EXPECT_FALSE(list[0].end());
    }
    EXPECT_TRUE(MP4ChapsExporter::importChapters("").isEmpty());
    EXPECT_TRUE(MP4ChapsExporter::importChapters("\n \r\n\t\n").isEmpty());
    // Lines keep their order; starts are not sorted.
    ChapterList two = MP4ChapsExporter::importChapters("00:02 B\r\n00:01 A\r\n");
    ASSERT_EQ(two.count(), 2u);
    EXPECT_EQ(two[0].title(), "B");
    EXPECT_EQ(two[1].title(), "A");
}

TEST(MP4Chaps, RefusesLinesWithoutTitleAndPassesTimestampErrorsOn) {
    // One bad line fails the whole import, even after a good one. The message quotes the trimmed
    // line, hence no blanks after 00:00:05 below.
    EXPECT_EQ(exportErrorOf([] { MP4ChapsExporter::importChapters("00:00:01 A\nIntro\n"); }),
              ExportError::invalidFormat("Invalid line: \"Intro\"."));
    EXPECT_EQ(exportErrorOf([] { MP4ChapsExporter::importChapters("00:00:05   \n"); }),
              ExportError::invalidFormat("Invalid line: \"00:00:05\"."));
    try {
        // This line has both parts, so it reaches the timestamp parser, whose own error type
        // passes through unwrapped. Callers must expect both types.
        MP4ChapsExporter::importChapters("xx Intro");
        FAIL() << "no error";
    } catch (const AudioTimestampError& e) {
        EXPECT_EQ(e.kind(), AudioTimestampError::Kind::invalidFormat);
        EXPECT_EQ(e.text(), "xx");
    }
    try {
        MP4ChapsExporter::importChapters("-1:00 Intro");
        FAIL() << "no error";
    } catch (const AudioTimestampError& e) {
        EXPECT_EQ(e.kind(), AudioTimestampError::Kind::negativeValue);
    }
}

// ---- FFMETADATA1 ----

TEST(FFMetadata, WritesTimebaseStartEndAndEscapedTitle) {
    EXPECT_EQ(FFMetadataExporter::exportText(chapters({{0, "A=B;C", 65.5}, {70, "Two", 80.0}})),
              ";FFMETADATA1\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=65500\ntitle=A\\=B\\;C\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=70000\nEND=80000\ntitle=Two\n");
    EXPECT_EQ(FFMetadataExporter::exportText(ChapterList()), ";FFMETADATA1\n");
    // Every character FFmpeg's reader would take as syntax gets a backslash, line breaks included.
    EXPECT_EQ(FFMetadataExporter::exportText(chapters({{0, "a\\b#c\nd\re\u2028f", 1.0}})),
              ";FFMETADATA1\n\n[CHAPTER]\nTIMEBASE=1/"
              "1000\nSTART=0\nEND=1000\ntitle=a\\\\b\\#c\\\nd\\\re\\\u2028f\n");
}

TEST(FFMetadata, EverySectionHasAnEndBecauseFFmpegNeedsOne) {
    // Without END, FFmpeg takes the title line for the missing END and the title is lost; a chapter
    // without end therefore ends where the next one starts, the last one where it starts.
    EXPECT_EQ(FFMetadataExporter::exportText(
                  chapters({{0, "a"}, {5, "b", 6.0}, {7, ""}, {3, "back"}, {1, "last"}})),
              ";FFMETADATA1\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=a\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=6000\ntitle=b\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=7000\ntitle=\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=3000\ntitle=back\n"
              "\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=1000\ntitle=last\n");
}

TEST(FFMetadata, ReadsSectionsAndIgnoresThePreamble) {
    // title=Album stands before the first [CHAPTER] and must not become a chapter title. The
    // second section has no TIMEBASE, so the default 1/1000 turns START=1500 into 1.5 s.
    ChapterList list = FFMetadataExporter::importChapters(";FFMETADATA1\ntitle=Album\nartist=X\n\n"
                                                          "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\n"
                                                          "title=One\n\n[CHAPTER]\nSTART=1500\ntitle=Two\n");
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list[0].start().timeInterval(), 0);
    EXPECT_EQ(list[0].end()->timeInterval(), 1.5);
    EXPECT_EQ(list[0].title(), "One");
    EXPECT_EQ(list[1].start().timeInterval(), 1.5);
    EXPECT_FALSE(list[1].end());
    EXPECT_EQ(list[1].title(), "Two");
}

TEST(FFMetadata, TimebasesAndIntegerRules) {
    struct Row {
        const char* section;
        double start;
    };
    // START is scaled once its section is complete, so TIMEBASE may stand before or after it. A
    // zero denominator, plain text or three parts leave the default 1/1000, so 1000 becomes 1 s,
    // whereas 0/1 is accepted and gives 0. Empty parts between slashes are skipped: //1//4// is
    // 1/4, and 2 becomes 0.5 s. -500 is raised to 0, a plus sign is allowed, and of two START
    // lines the last one counts.
    for (const Row& r : {Row{"TIMEBASE=1/44100\nSTART=44100", 1}, Row{"START=44100\nTIMEBASE=1/44100", 1},
                         Row{"TIMEBASE=1/0\nSTART=1000", 1}, Row{"TIMEBASE=abc\nSTART=1000", 1},
                         Row{"TIMEBASE=1/2/3\nSTART=1000", 1}, Row{"TIMEBASE=0/1\nSTART=1000", 0},
                         Row{"TIMEBASE=//1//4//\nSTART=2", 0.5}, Row{"START=-500", 0}, Row{"START=+7", 0.007},
                         Row{"START=1\nSTART=2000", 2}}) {
        ChapterList list = FFMetadataExporter::importChapters(std::string("[CHAPTER]\n") + r.section + "\n");
        ASSERT_EQ(list.count(), 1u) << r.section;
        EXPECT_DOUBLE_EQ(list[0].start().timeInterval(), r.start) << r.section;
        EXPECT_EQ(list[0].title(), "") << r.section;
    }
    // A timebase belongs to its own section only.
    ChapterList two =
        FFMetadataExporter::importChapters("[CHAPTER]\nTIMEBASE=1/10\nSTART=1\n[CHAPTER]\nSTART=1\n");
    EXPECT_EQ(two[0].start().timeInterval(), 0.1);
    EXPECT_EQ(two[1].start().timeInterval(), 0.001);
    // A malformed END only means no end.
    EXPECT_FALSE(FFMetadataExporter::importChapters("[CHAPTER]\nSTART=1\nEND=x\n")[0].end());

    const ExportError missing = ExportError::invalidFormat("Missing START in chapter section.");
    // Each text has a section without a usable START: a blank before the number, a key in lower
    // case, no key, an empty second section, a number too large for 64 bits, and a good START
    // undone by a malformed one after it.
    for (const char* text : {"[CHAPTER]\nSTART= 100\n", "[CHAPTER]\nstart=100\n", "[CHAPTER]\ntitle=x\n",
                             "[CHAPTER]\nSTART=1\n[CHAPTER]\n", "[CHAPTER]\nSTART=99999999999999999999\n",
                             "[CHAPTER]\nSTART=1\nSTART=x\n"})
        EXPECT_EQ(exportErrorOf([&] { FFMetadataExporter::importChapters(text); }), missing) << text;
    EXPECT_TRUE(FFMetadataExporter::importChapters("").isEmpty());
    EXPECT_TRUE(FFMetadataExporter::importChapters(";FFMETADATA1\ntitle=Album\n").isEmpty());
}

TEST(FFMetadata, EscapedLineBreaksStayInsideTheirTitle) {
    // FFmpeg's reader takes a backslash before it looks for the line end; so does ours.
    ChapterList list = FFMetadataExporter::importChapters(
        "[CHAPTER]\nSTART=0\ntitle=one\\\ntwo\\\r\\\nthree\\=\\;\\#\\\\\n");
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list[0].title(), "one\ntwo\r\nthree=;#\\");
    // A title ending in a backslash keeps the line end that follows its escape.
    ChapterList back = FFMetadataExporter::importChapters(
        FFMetadataExporter::exportText(chapters({{0, "ends\\", 1}, {1, "next", 2}})));
    // The first title is written with two backslashes before its line feed. They must be read as
    // one pair; if the second were taken as a new escape, it would swallow the line feed and the
    // title would run on.
    ASSERT_EQ(back.count(), 2u);
    EXPECT_EQ(back[0].title(), "ends\\");
    EXPECT_EQ(back[1].title(), "next");
}

// ---- Markdown ----

TEST(Markdown, NumberedListWithShortTimes) {
    EXPECT_EQ(MarkdownExporter::exportText(chapters({{0, "Intro"}, {65.5, "Main"}})),
              "1. **00:00:00** \u2014 Intro\n2. **00:01:05.500** \u2014 Main\n");
    EXPECT_EQ(MarkdownExporter::exportText(ChapterList()), "\n");
    EXPECT_EQ(MarkdownExporter::exportText(chapters({{360000, "a\r\nb\nc *d*"}})),
              "1. **100:00:00** \u2014 a b c *d*\n");
}

// ---- cue sheet ----

TEST(CueSheet, WritesOneTrackPerChapter) {
    // Positions are minutes:seconds:frames with 75 frames to the second. 65.5 s is 01:05 and 0.5 *
    // 75 = 37.5 frames, rounded to 38. Without a file name, audio.mp3 is used.
    EXPECT_EQ(
        CueSheetExporter::exportText(chapters({{0, "Intro"}, {65.5, "Main"}}), std::nullopt, std::nullopt),
        "FILE \"audio.mp3\" MP3\n"
        "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n    TITLE \"Main\"\n    INDEX 01 01:05:38\n");
    auto indexOf = [](double start) {
        std::string text = CueSheetExporter::exportText(chapters({{start, "x"}}), std::nullopt, std::nullopt);
        // Skips the 9 characters of "INDEX 01 " and leaves out the final line feed, hence 10 less
        // than the rest. This needs the INDEX line to be the last one.
        return text.substr(text.rfind("INDEX 01 ") + 9, text.size() - text.rfind("INDEX 01 ") - 10);
    };
    // 0.999 * 75 = 74.925 rounds to 75, which is no frame number, so it is held at 74 and not
    // carried into the next second.
    EXPECT_EQ(indexOf(59.999), "00:59:74");
    EXPECT_EQ(indexOf(3600), "60:00:00");
    EXPECT_EQ(indexOf(6000), "100:00:00");
}

TEST(CueSheet, HeaderLinesFileTypesAndQuotes) {
    AudioMetadata empty;
    // Set but empty differs from unset: it writes a TITLE line with empty quotes, while a default
    // AudioMetadata writes none.
    empty.title = "";
    EXPECT_EQ(CueSheetExporter::exportText(ChapterList(), empty, std::nullopt),
              "TITLE \"\"\nFILE \"audio.mp3\" MP3\n");
    EXPECT_EQ(CueSheetExporter::exportText(ChapterList(), AudioMetadata(), std::nullopt),
              "FILE \"audio.mp3\" MP3\n");
    AudioMetadata full("The \"Set\"", "DJ\nX");
    EXPECT_EQ(CueSheetExporter::exportText(chapters({{1, "say \"hi\"\r\nnow"}}), full,
                                           std::string("My \"Mix\".wav")),
              "TITLE \"The 'Set'\"\nPERFORMER \"DJ X\"\nFILE \"My 'Mix'.wav\" WAVE\n"
              "  TRACK 01 AUDIO\n    TITLE \"say 'hi' now\"\n    INDEX 01 00:01:00\n");
    // A dot in a directory name is no extension, so dir.x/track has none. A missing or empty
    // extension gives MP3.
    for (auto [name, type] : {std::pair{"set.flac", "FLAC"},
                              {"noext", "MP3"},
                              {"dir.x/track", "MP3"},
                              {"a.m4a", "M4A"},
                              {"a.aiff", "AIFF"},
                              {"a.", "MP3"}}) {
        std::string text = CueSheetExporter::exportText(ChapterList(), std::nullopt, std::string(name));
        EXPECT_EQ(text, "FILE \"" + std::string(name) + "\" " + type + "\n");
    }
}

TEST(CueSheet, ReadsIndexLinesWithPendingTitles) {
    struct Row {
        const char* text;
        std::vector<std::pair<double, std::string>> expected;
    };
    // A TITLE is held until an INDEX 01 line uses it up, and a chapter without one is named by its
    // place in the list. So the disc title goes to the first track and the next is "Track 2". An
    // empty quoted title still counts, INDEX 00 is passed over, and 75 frames make 1 s. A negative
    // time comes out as 0. In the fifth row three unusable INDEX lines are skipped without taking
    // a number, and 01::02:03 drops its empty part: 62 s and 3 frames.
    const Row rows[] = {
        {"FILE \"a.mp3\" MP3\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", {{0, "Track 1"}}},
        {"TITLE \"Disc\"\nTRACK 01 AUDIO\nINDEX 01 00:02:00\nTRACK 02 AUDIO\nINDEX 01 00:03:00\n",
         {{2, "Disc"}, {3, "Track 2"}}},
        {"REM GENRE x\nTRACK 01 AUDIO\nTITLE \"\"\nINDEX 00 00:00:00\nINDEX 01 00:00:75\n", {{1, ""}}},
        {"TITLE \"A\" extra \"B\"\nINDEX 01 0:1:0\nTITLE no quotes\nINDEX 01 -1:00:00\n",
         {{1, "A"}, {0, "Track 2"}}},
        {"INDEX 01 1:2\nINDEX 01 00:00:xx\nINDEX 01\nINDEX 01 01::02:03\n", {{62 + 3.0 / 75, "Track 1"}}},
        {"\xE2\x80\xA8INDEX 01 00:10:00\r\n", {{10, "Track 1"}}},
    };
    for (const Row& r : rows) {
        ChapterList list = CueSheetExporter::parse(r.text);
        ASSERT_EQ(list.count(), r.expected.size()) << r.text;
        for (std::size_t i = 0; i < list.count(); ++i) {
            EXPECT_DOUBLE_EQ(list[i].start().timeInterval(), r.expected[i].first) << r.text;
            EXPECT_EQ(list[i].title(), r.expected[i].second) << r.text;
            EXPECT_FALSE(list[i].end());
        }
    }
    const ExportError none = ExportError::invalidData("No valid tracks found in Cue Sheet input.");
    for (const char* text :
         {"", "REM x\nFILE \"a\" MP3\nTRACK 01 AUDIO\n", "INDEX 01 99999999999999999999:00:00\n"})
        EXPECT_EQ(exportErrorOf([&] { CueSheetExporter::parse(text); }), none) << text;
}

TEST(CueSheet, WriteThenReadKeepsTitlesAndFrameStarts) {
    auto list = chapters({{0, "A"}, {1.5, "B \"q\""}, {59.999, "C"}, {125.01, "D"}});
    AudioMetadata meta("Disc", "Artist");
    // The disc title does not end up on the first chapter, because the track's own TITLE "A"
    // replaces it before the INDEX line is read.
    ChapterList back =
        CueSheetExporter::parse(CueSheetExporter::exportText(list, meta, std::string("x.mp3")));
    ASSERT_EQ(back.count(), 4u);
    const double frames[] = {0, 1 + 38.0 / 75, 59 + 74.0 / 75, 125 + 1.0 / 75};
    const char* titles[] = {"A", "B 'q'", "C", "D"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(back[i].start().timeInterval(), frames[i]);
        EXPECT_EQ(back[i].title(), titles[i]);
    }
}
