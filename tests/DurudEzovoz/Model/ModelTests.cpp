/*
 * Pins the visible behaviour of the model types: how timestamps print and parse, how chapter lists
 * order and copy themselves, how images are recognised, what counts as equal metadata, and which
 * texts form a URL. Each test builds its own values and compares results or whole error texts, so
 * changing a message breaks a test just as changing a result does. Only the artwork test touches
 * the disk, inside a temporary directory. The tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "DurudEzovoz/Model/AudioFileInfo.h"
#include "DurudEzovoz/Model/Text.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace DurudEzovoz;
using Bytes8 = std::vector<std::uint8_t>;

TEST(AudioTimestampTest, TextFormsRoundOnceOnTheWholeCount) {
    // The whole time is rounded to milliseconds before it is split into fields. 59.9996 s becomes
    // 60000 ms and carries into the minutes; rounding the fraction alone would leave 1000 ms
    // beside 59 seconds. Halves round up (0.0005 gives .001), negative values and NaN print as
    // zero, and hours grow past two digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "00:00:00.000"},      {3661.5, "01:01:01.500"},  {0.0005, "00:00:00.001"},
        {0.0004, "00:00:00.000"}, {59.9996, "00:01:00.000"}, {360000, "100:00:00.000"},
        {-5, "00:00:00.000"},     {NAN, "00:00:00.000"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(AudioTimestamp(seconds).description(), text) << seconds;
    EXPECT_EQ(AudioTimestamp::milliseconds(-2000).description(), "00:00:00.000");
    EXPECT_EQ(AudioTimestamp(90).shortDescription(), "00:01:30");
    EXPECT_EQ(AudioTimestamp(90.25).shortDescription(), "00:01:30.250");
    // The fraction is dropped by the rounded milliseconds, not by the raw value: 90.0004 s is
    // 90000 ms, so nothing is left to show, while 90.25 keeps its .250.
    EXPECT_EQ(AudioTimestamp(90.0004).shortDescription(), "00:01:30");
}

TEST(AudioTimestampTest, ParsingAcceptsClockFormsAndReportsExactErrors) {
    // Fields are numbers with no range limit, and only their sum is judged: "00:75" is 75,
    // "1.5:00" is 1.5 * 60 = 90, and "01:-30" is 60 - 30 = 30. Outer blanks are trimmed, including
    // the em space in the last entry. That literal is split in two because the digits after \x83
    // would otherwise be read as part of the hex escape.
    const std::vector<std::pair<std::string, double>> good = {{"01:02:03", 3723},
                                                              {"1:2:3.5", 3723.5},
                                                              {"02:03", 123},
                                                              {"02:03.250", 123.25},
                                                              {"00:75", 75},
                                                              {"1.5:00", 90},
                                                              {" \t02:03 ", 123},
                                                              {"01:-30", 30},
                                                              {"\xE2\x80\x83"
                                                               "00:01",
                                                               1}};
    for (const auto& [text, seconds] : good)
        EXPECT_EQ(AudioTimestamp::parse(text).timeInterval(), seconds) << text;
    // These fail on form: a wrong number of fields, an empty field, a blank inside, or a trailing
    // newline, which is not trimmed although tabs and spaces are. Hex and "inf" are refused too,
    // though the C library's strtod would accept them.
    for (std::string bad : {"90", "1:2:3:4", "", "1::2", "01: 30", "1:x", "02:03\n", "0x1:00", "inf:00"}) {
        try {
            AudioTimestamp::parse(bad);
            // A non-fatal failure, so the remaining texts are still tried.
            ADD_FAILURE() << bad;
        } catch (const AudioTimestampError& e) {
            EXPECT_EQ(e.kind(), AudioTimestampError::Kind::invalidFormat);
            EXPECT_EQ(std::string(e.what()), "Invalid timestamp format: \"" + bad +
                                                 "\". Expected HH:MM:SS, HH:MM:SS.mmm, MM:SS, or MM:SS.mmm.");
        }
    }
    try {
        // Well formed, but the total is -1 * 60 + 0 = -60, so it gets the range error and not the
        // format error.
        AudioTimestamp::parse("-01:00");
        FAIL();
    } catch (const AudioTimestampError& e) {
        EXPECT_STREQ(e.what(), "Timestamp value must be non-negative, got -60.0.");
    }
}

TEST(ChapterListTest, KeepsInsertionOrderUntilAskedToSort) {
    ChapterList list;
    list.append(Chapter(AudioTimestamp(60), "B", AudioTimestamp(70)));
    list.append(Chapter(AudioTimestamp(0), "A"));
    // Index 2 equals the current count, which is allowed and places the chapter at the end.
    list.insert(Chapter(AudioTimestamp(0), "A2"), 2);
    EXPECT_EQ(list[0].title(), "B");
    // Returns a sorted copy in which each chapter ends where the next one starts and the last ends
    // at the given total. B's own end of 70 is replaced by 120 in the copy, while the receiver
    // keeps both its order and the 70. A and A2 both start at 0, so A gets a length of zero.
    auto ended = list.withCalculatedEndTimes(AudioTimestamp(120));
    EXPECT_EQ(list[0].title(), "B");
    EXPECT_EQ(*list[0].end(), AudioTimestamp(70));
    ASSERT_EQ(ended.count(), 3u);
    EXPECT_EQ(ended[0].title(), "A");
    EXPECT_EQ(ended[1].title(), "A2"); // equal starts keep their order
    EXPECT_EQ(*ended[0].end(), AudioTimestamp(0));
    EXPECT_EQ(*ended[1].end(), AudioTimestamp(60));
    EXPECT_EQ(*ended[2].end(), AudioTimestamp(120));
    list.sort();
    EXPECT_EQ(list[2].title(), "B");
    list.clearEndTimes();
    EXPECT_FALSE(list[2].end().has_value());
    EXPECT_EQ(list.remove(0).title(), "A");
    EXPECT_EQ(list.count(), 2u);

    ChapterList copy = list;
    EXPECT_EQ(copy, list);
    // By now the list holds A2 at 0 and B at 60 without end times, the same values as given here,
    // so only the identities can make the two lists differ. Copying a list keeps them.
    ChapterList separate({Chapter(AudioTimestamp(0), "A2"), Chapter(AudioTimestamp(60), "B")});
    EXPECT_NE(separate, list) << "chapters built separately have their own identities";
}

TEST(ArtworkTest, SniffingLooksAtTheFirstBytesOnly) {
    // The JPEG mark is three bytes long, but at least four bytes must be present. The fourth may
    // hold anything, as the 0x00 in the next case shows.
    EXPECT_EQ(detectArtworkFormat(Bytes8{0xFF, 0xD8, 0xFF}), std::nullopt);
    EXPECT_EQ(detectArtworkFormat(Bytes8{0xFF, 0xD8, 0xFF, 0x00}), ArtworkFormat::jpeg);
    EXPECT_EQ(detectArtworkFormat(Bytes8{0x89, 'P', 'N', 'G'}), ArtworkFormat::png);
    EXPECT_EQ(detectArtworkFormat(Bytes8{0x89, 'P', 'N', 'F'}), std::nullopt);
    EXPECT_EQ(detectArtworkFormat(Bytes8{0xFF, 0xD8, 0xFE, 0xE0}), std::nullopt);
    Bytes8 big = {0, 0, 0x89, 'P', 'N', 'G'};
    // Positions count from the start of the view, so the two leading zeros of the buffer are not
    // seen.
    EXPECT_EQ(detectArtworkFormat(ByteView(big).subspan(2)), ArtworkFormat::png);
    // Names must match exactly: no case folding and no "jpg" alias.
    EXPECT_EQ(artworkFormatFromString("JPEG"), std::nullopt);
    EXPECT_EQ(artworkFormatFromString("jpg"), std::nullopt);
    EXPECT_EQ(artworkFormatFromString("png"), ArtworkFormat::png);

    Bytes8 gif = {'G', 'I', 'F', '8', '9', 'a'};
    // Without a stated format the bytes are sniffed and unknown ones throw. With a stated format
    // the bytes are not checked, and that format takes part in equality.
    EXPECT_THROW(Artwork{gif}, ArtworkError);
    EXPECT_EQ(Artwork(gif, ArtworkFormat::png).format(), ArtworkFormat::png);
    EXPECT_NE(Artwork(gif, ArtworkFormat::png), Artwork(gif, ArtworkFormat::jpeg));

    VelmoraTest::TempDir dir;
    try {
        // The directory exists, yet a path that is not a file is reported as not found.
        Artwork::contentsOf(dir.path());
        FAIL();
    } catch (const ArtworkError& e) {
        EXPECT_EQ(e.kind(), ArtworkError::Kind::fileNotFound);
        EXPECT_EQ(std::string(e.what()), "File not found at path: \"" + dir.path().string() + "\".");
    }
    VelmoraTest::writeBytes(dir / "a b.png", {0x89, 'P', 'N', 'G', 1});
    EXPECT_EQ(Artwork::contentsOf(dir / "a b.png").format(), ArtworkFormat::png);
    VelmoraTest::writeBytes(dir / "x.gif", gif);
    try {
        Artwork::contentsOf(dir / "x.gif");
        FAIL();
    } catch (const ArtworkError& e) {
        EXPECT_STREQ(e.what(), "Unrecognized image format. Only JPEG and PNG are supported.");
    }
}

TEST(AudioMetadataTest, EqualityIsCanonicalAndOrderFreeForMaps) {
    AudioMetadata a("Title"), b("Title");
    EXPECT_EQ(a, b);
    b.customTextFields["k"] = "v";
    EXPECT_NE(a, b);
    AudioMetadata c, d;
    // The same two entries go in in opposite order, so equality must not depend on insertion
    // order.
    c.customURLs.insert_or_assign("one", *URL::parse("https://a.example/"));
    c.customURLs.insert_or_assign("two", *URL::parse("https://b.example/"));
    d.customURLs.insert_or_assign("two", *URL::parse("https://b.example/"));
    d.customURLs.insert_or_assign("one", *URL::parse("https://a.example/"));
    EXPECT_EQ(c, d);
    // "é" precomposed and decomposed are the same text.
    AudioMetadata composed("Caf\xC3\xA9"), decomposed("Cafe\xCC\x81");
    EXPECT_EQ(composed, decomposed);
    EXPECT_TRUE(textEqual("Caf\xC3\xA9", "Cafe\xCC\x81"));

    AudioFileInfo withoutDuration, withZero;
    withZero.duration = AudioTimestamp::zero;
    // An absent duration means unknown and differs from a known duration of zero.
    EXPECT_NE(withoutDuration, withZero);
}

TEST(SynchronizedLyricsTest, SortingIsStableAndLeavesTheReceiver) {
    EXPECT_EQ(contentTypeFromRawValue(0), ContentType::other);
    EXPECT_EQ(contentTypeFromRawValue(8), ContentType::imageURLs);
    // Raw values end at 8; a higher one gives no value and does not fall back to "other".
    EXPECT_EQ(contentTypeFromRawValue(9), std::nullopt);
    SynchronizedLyrics set{"eng", ContentType::lyrics, "", {}};
    set.lines = {
        {AudioTimestamp(5), "A", {}, std::nullopt},
        {AudioTimestamp(1), "B", {}, ""},
        {AudioTimestamp(5), "C", {{AudioTimestamp(5), AudioTimestamp(6), "C", std::nullopt}}, std::nullopt}};
    // Starts of 5, 1 and 5 come out as B, A, C: the tie at 5 keeps A ahead of C. The result is a
    // copy, so the receiver still begins with A.
    auto sorted = set.sorted();
    EXPECT_EQ(sorted.lines[0].text, "B");
    EXPECT_EQ(sorted.lines[1].text, "A");
    EXPECT_EQ(sorted.lines[2].text, "C");
    EXPECT_EQ(set.lines[0].text, "A");
    // A speaker counts as soon as the optional holds a value, whatever the text is.
    EXPECT_TRUE(set.lines[1].hasSpeaker());
    EXPECT_FALSE(set.lines[0].hasSpeaker());
    EXPECT_TRUE(set.lines[2].isKaraoke());
    // Unlike the metadata maps, lines compare in order, so the same lines sorted differently are
    // not equal.
    EXPECT_NE(set, sorted);
}

TEST(URLTest, AcceptsReferencesAndRefusesMalformedText) {
    EXPECT_EQ(URL::parse("https://example.com/a?b=c#d")->absoluteString(), "https://example.com/a?b=c#d");
    // Characters outside ASCII are percent-encoded byte by byte from their UTF-8 form: C3 A9
    // becomes %C3%A9.
    EXPECT_EQ(URL::parse("https://example.com/\xC3\xA9")->absoluteString(), "https://example.com/%C3%A9");
    EXPECT_TRUE(URL::parse("relative/path").has_value());
    // Among the refused forms are raw blanks and tabs, a percent sign without two hex digits, a
    // scheme that starts with a digit, and a second '#'.
    for (const char* bad : {"", "has space", "https://x/%zz", "1http://x", "a#b#c", "tab\there"})
        EXPECT_FALSE(URL::parse(bad).has_value()) << bad;
}
