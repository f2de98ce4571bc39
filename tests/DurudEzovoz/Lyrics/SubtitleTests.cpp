/*
 * Checks the SRT and WebVTT exporters, which share a shape: exportText takes a list of lyric sets
 * and an optional total duration, and parse turns cue text back into one set. Worked examples fix
 * the exact output, while hand-written input fixes which cues are dropped and how times and tags
 * are read. Malformed cues are skipped one by one, and an error is raised only when none remains
 * or, for WebVTT, when the header is wrong.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Lyrics/SRTExporter.h"
#include "DurudEzovoz/Lyrics/WebVTTExporter.h"

using namespace DurudEzovoz;

namespace {

SynchronizedLyrics set(std::vector<std::pair<double, std::string>> lines, std::string language = "eng") {
    SynchronizedLyrics s{std::move(language), ContentType::lyrics, "", {}};
    for (auto& [t, text] : lines)
        s.lines.push_back(LyricLine{AudioTimestamp(t), text, {}, std::nullopt});
    return s;
}

// Returns a copy of the caught error so that callers can compare it after the catch block has
// ended. ADD_FAILURE does not leave the function, hence the placeholder return value. Exceptions
// of another type pass through to the test runner.
template <typename F> ExportError errorOf(F f) {
    try {
        f();
    } catch (const ExportError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return ExportError::invalidData("");
}

} // namespace

TEST(SRTExporter, WritesWorkedExample) {
    // Each cue ends where the next begins. The last has no successor, so it ends at the total
    // duration or, without one, 5 s after its start: 2.5 + 5 = 7.5 s.
    auto two = set({{0, "A"}, {2.5, "B"}});
    EXPECT_EQ(SRTExporter::exportText({two}, std::nullopt),
              "1\n00:00:00,000 --> 00:00:02,500\nA\n\n2\n00:00:02,500 --> 00:00:07,500\nB\n");
    EXPECT_NE(SRTExporter::exportText({two}, AudioTimestamp(180)).find("00:00:02,500 --> 00:03:00,000"),
              std::string::npos);
    // The duration is used as given, without a check against the start of the last cue.
    EXPECT_NE(SRTExporter::exportText({two}, AudioTimestamp(1)).find("00:00:02,500 --> 00:00:01,000"),
              std::string::npos);
    // 3599.9996 s rounds to 3600000 ms and carries into the hour field, which grows past two
    // digits when needed.
    EXPECT_EQ(SRTExporter::exportText({set({{3599.9996, "x"}})}, AudioTimestamp(360000)),
              "1\n01:00:00,000 --> 100:00:00,000\nx\n");
    EXPECT_EQ(SRTExporter::exportText({}, std::nullopt), "");
}

TEST(SRTExporter, MergesSetsInTimeOrder) {
    // The first set is itself out of order. Both a1 and a2 start at 1 s, so the tie is settled by
    // the order of the sets.
    auto text = SRTExporter::exportText({set({{5, "b1"}, {1, "a1"}}), set({{1, "a2"}})}, std::nullopt);
    auto back = SRTExporter::parse(text, "und");
    ASSERT_EQ(back.lines.size(), 3u);
    EXPECT_EQ(back.lines[0].text, "a1");
    EXPECT_EQ(back.lines[1].text, "a2");
    EXPECT_EQ(back.lines[2].text, "b1");
}

TEST(SRTExporter, ReadsTimingVariantsTagsAndCRLF) {
    struct Case {
        const char* timing;
        std::optional<std::int64_t> ms;
    };
    // The fraction is padded on the right to three digits and then read as milliseconds: 5 becomes
    // 500 and 05 becomes 050. Longer fractions carry over, so 01,1234 is 1000 + 1234 = 2234 ms.
    // The end time is not validated, as the x shows, but the start needs hours and a fraction.
    for (auto c : std::vector<Case>{{"00:00:01,5 --> 00:00:02,000", 1500},
                                    {"00:00:01,05 --> 00:00:02,000", 1050},
                                    {"00:00:01.500 --> 00:00:02,000", 1500},
                                    {"00:00:01,1234 --> x", 2234},
                                    {"00:00:01 --> 00:00:02,000", std::nullopt},
                                    {"00:01,000 --> 00:00:02,000", std::nullopt}}) {
        std::string text = std::string("1\r\n") + c.timing + "\r\n<i>Hello</i>\r\nworld\r\n\r\n";
        // An empty ms marks a start that must be rejected. The block is the sole cue in its input,
        // so dropping it makes the whole parse fail.
        if (!c.ms) {
            EXPECT_EQ(errorOf([&] { SRTExporter::parse(text, "eng"); }).payload(),
                      "No valid cues found in SRT input.")
                << c.timing;
            continue;
        }
        auto s = SRTExporter::parse(text, "eng");
        ASSERT_EQ(s.lines.size(), 1u) << c.timing;
        EXPECT_EQ(s.lines[0].time, AudioTimestamp::milliseconds(*c.ms)) << c.timing;
        EXPECT_EQ(s.lines[0].text, "Hello world");
        EXPECT_EQ(s.language, "eng");
    }
}

TEST(SRTExporter, SkipsMalformedBlocks) {
    // The first block lacks its number line, the second has no text and the last is a bare number.
    // None of them may disturb the valid block between them.
    auto s = SRTExporter::parse("00:00:01,000 --> 00:00:02,000\nno number\n\n"
                                "2\n00:00:03,000 --> 00:00:04,000\n\n"
                                "3\n00:00:05,000 --> 00:00:06,000\nkept\n\n4",
                                "und");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].text, "kept");
    EXPECT_EQ(s.lines[0].time, AudioTimestamp(5));
}

TEST(SRTExporter, RoundTripToTheMillisecond) {
    // Times sit on whole milliseconds, the resolution of the format, so they compare exactly. The
    // middle text contains something that looks like a tag, so only its time is compared.
    auto original = set({{0.001, "one"}, {12.345, "two & <b>"}, {3725.5, "three"}});
    auto back = SRTExporter::parse(SRTExporter::exportText({original}, std::nullopt), "eng");
    ASSERT_EQ(back.lines.size(), 3u);
    EXPECT_EQ(back.lines[0], original.lines[0]);
    EXPECT_EQ(back.lines[2], original.lines[2]);
    EXPECT_EQ(back.lines[1].time, original.lines[1].time);
}

TEST(WebVTTExporter, WritesWorkedExample) {
    EXPECT_EQ(WebVTTExporter::exportText({set({{0, "A"}, {2.5, "B"}})}, std::nullopt),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:02.500\nA\n\n2\n00:00:02.500 --> 00:00:07.500\nB\n");
    EXPECT_EQ(WebVTTExporter::exportText({}, std::nullopt), "WEBVTT\n");
}

TEST(WebVTTExporter, ReadsCuesIdentifiersNotesAndVariants) {
    // Cues stay in file order, so 62.5 s comes before 1.5 s. The voice tag is removed without
    // setting a speaker, whereas the entity and the inline timestamp stay in the text. Cue
    // settings after the end time are ignored. A comma fraction, a block without a timing line and
    // a cue left empty once its tags are removed yield no line.
    auto s = WebVTTExporter::parse("WEBVTT - title\nKind: captions\n\r\n"
                                   "NOTE a comment\nstill note\n\n"
                                   "01:02.500 --> 01:04.000 align:start\n<v Bob>words</v> &amp;\n\n"
                                   "id-2\n00:00:01.5 --> 00:00:02.000\n<00:00:01.600>late\n\n"
                                   "00:00:01,500 --> 00:00:02.000\ncomma\n\n"
                                   "x\ny\n\n"
                                   "00:00:09.000 --> 00:00:10.000\n<b></b>\n",
                                   "fra");
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0].time, AudioTimestamp(62.5));
    EXPECT_EQ(s.lines[0].text, "words &amp;");
    EXPECT_FALSE(s.lines[0].speaker);
    EXPECT_EQ(s.lines[1].time, AudioTimestamp(1.5));
    EXPECT_EQ(s.lines[1].text, "<00:00:01.600>late");
    EXPECT_EQ(s.language, "fra");
}

TEST(WebVTTExporter, Errors) {
    // Only zero-length input counts as empty; blank input is reported as lacking a header. The
    // header is also case-sensitive.
    EXPECT_EQ(errorOf([] { WebVTTExporter::parse("", "und"); }),
              ExportError::invalidFormat("Empty WebVTT input."));
    EXPECT_EQ(errorOf([] { WebVTTExporter::parse(" \n\t\r\n", "und"); }),
              ExportError::invalidFormat("Missing WEBVTT header."));
    EXPECT_EQ(errorOf([] { WebVTTExporter::parse("webvtt\n\n00:01.000 --> 00:02.000\nx\n", "und"); }),
              ExportError::invalidFormat("Missing WEBVTT header."));
    EXPECT_EQ(errorOf([] { WebVTTExporter::parse("WEBVTT\n\n", "und"); }),
              ExportError::invalidData("No valid cues found in WebVTT input."));
    // A cue directly under the header line belongs to the header block.
    EXPECT_EQ(errorOf([] { WebVTTExporter::parse("WEBVTT\n00:01.000 --> 00:02.000\nx\n", "und"); }).kind(),
              ExportError::Kind::invalidData);
    // The payload already ends in a full stop and what() appends another, so the doubled stop is
    // expected here.
    EXPECT_EQ(std::string(errorOf([] { WebVTTExporter::parse("WEBVTT\n\n", "und"); }).what()),
              "Invalid data: No valid cues found in WebVTT input..");
}

TEST(WebVTTExporter, RoundTripWithCRLF) {
    // The lines are in time order and on whole milliseconds, and the language passed to parse
    // matches the set, so full equality can hold.
    auto original = set({{0, "one"}, {1.001, "two"}, {7200.25, "three"}}, "und");
    std::string text = WebVTTExporter::exportText({original}, std::nullopt);
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(WebVTTExporter::parse(crlf, "und"), original);
    EXPECT_EQ(WebVTTExporter::parse(text, "und"), original);
}
