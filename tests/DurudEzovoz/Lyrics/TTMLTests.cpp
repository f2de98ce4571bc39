/*
 * Checks the TTML path in both directions. Lyric sets become a TTMLDocument through from, the
 * exporter writes that model as XML, the parser rebuilds it, and toSynchronizedLyrics leads back
 * to lyric sets. A second, simpler route writes one set directly with exportText. Literal
 * documents fix the layout and the rules for timing, text and metadata, and the error cases fix
 * which kind of TTMLParseError each broken input gives. The shared fixtures supply the namespaces
 * and the worked example that both directions use.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Lyrics/TTMLDocument.h"
#include "DurudEzovoz/Lyrics/TTMLExporter.h"
#include "DurudEzovoz/Lyrics/TTMLParser.h"

using namespace DurudEzovoz;

namespace {

// The single-set export declares just these two namespaces; the document export declares the four
// in kAllNS. Both strings are compared literally with exporter output, so their attribute order
// and leading space matter.
const char* kNS = " xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttm=\"http://www.w3.org/ns/ttml#metadata\"";
const char* kAllNS =
    " xmlns=\"http://www.w3.org/ns/ttml\" xmlns:ttm=\"http://www.w3.org/ns/ttml#metadata\" "
    "xmlns:tts=\"http://www.w3.org/ns/ttml#styling\" xmlns:ttp=\"http://www.w3.org/ns/ttml#parameter\"";

// One line has a speaker and no segments, the other has segments and no speaker. The second text
// equals its segments joined by a space, which the round trip relies on because the text is
// rebuilt from the spans.
SynchronizedLyrics workedSet() {
    SynchronizedLyrics s{"eng", ContentType::lyrics, "", {}};
    s.lines.push_back(LyricLine{AudioTimestamp(12.5), "Hello & welcome", {}, std::string("DJ Bob")});
    s.lines.push_back(
        LyricLine{AudioTimestamp(15),
                  "Night drive",
                  {LyricSegment{AudioTimestamp(15.0), AudioTimestamp(15.6), "Night", std::nullopt},
                   LyricSegment{AudioTimestamp(15.6), AudioTimestamp(16.2), "drive", std::nullopt}},
                  std::nullopt});
    return s;
}

// The extra attributes are appended directly after the namespaces, so a caller's string must begin
// with a space.
std::string doc(const std::string& body, const std::string& ttAttributes = "") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tt") + kAllNS + ttAttributes + ">" +
           body + "</tt>";
}

// Hands back a copy of the error for comparison. The final return is reached only after a recorded
// failure, since ADD_FAILURE lets the function go on.
TTMLParseError parseError(const std::string& text) {
    try {
        TTMLParser().parseDocument(text);
    } catch (const TTMLParseError& e) {
        return e;
    }
    ADD_FAILURE() << "no error for " << text;
    return TTMLParseError::notTTML();
}

} // namespace

TEST(TTMLExporter, WritesWorkedDocument) {
    // The comparison is byte for byte, indentation included. The first paragraph ends at 15 s,
    // where the next begins, and the last has no end attribute because the model was built without
    // knowing when it stops. The speaker becomes an agent in the head, and the paragraph refers to
    // it by its slug.
    std::string expected =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + "<tt xml:lang=\"eng\"" + kAllNS +
        " ttp:timeBase=\"media\">\n"
        "  <head>\n"
        "    <metadata>\n"
        "      <ttm:agent xml:id=\"dj-bob\" type=\"person\">\n"
        "        <ttm:name>DJ Bob</ttm:name>\n"
        "      </ttm:agent>\n"
        "    </metadata>\n"
        "  </head>\n"
        "  <body>\n"
        "    <div xml:lang=\"eng\">\n"
        "      <p begin=\"00:00:12.500\" end=\"00:00:15.000\" ttm:agent=\"dj-bob\">Hello &amp; welcome</p>\n"
        "      <p begin=\"00:00:15.000\">\n"
        "        <span begin=\"00:00:15.000\" end=\"00:00:15.600\">Night</span>\n"
        "        <span begin=\"00:00:15.600\" end=\"00:00:16.200\">drive</span>\n"
        "      </p>\n"
        "    </div>\n"
        "  </body>\n"
        "</tt>\n";
    EXPECT_EQ(TTMLExporter::exportDocument(TTMLDocument::from({workedSet()}, std::nullopt)), expected);
}

TEST(TTMLExporter, WritesWorkedLyricsExport) {
    // Unlike the document export, this route writes neither agents nor a language on the div, so
    // DJ Bob does not appear. The last paragraph does get an end, taken from the duration: 200 s
    // is 00:03:20.000.
    std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                           "<tt xml:lang=\"eng\"" + kNS +
                           ">\n"
                           "  <head>\n"
                           "    <metadata>\n"
                           "      <ttm:title>Night Drive</ttm:title>\n"
                           "    </metadata>\n"
                           "  </head>\n"
                           "  <body>\n"
                           "    <div>\n"
                           "      <p begin=\"00:00:12.500\" end=\"00:00:15.000\">Hello &amp; welcome</p>\n"
                           "      <p begin=\"00:00:15.000\" end=\"00:03:20.000\">\n"
                           "        <span begin=\"00:00:15.000\" end=\"00:00:15.600\">Night</span>\n"
                           "        <span begin=\"00:00:15.600\" end=\"00:00:16.200\">drive</span>\n"
                           "      </p>\n"
                           "    </div>\n"
                           "  </body>\n"
                           "</tt>\n";
    EXPECT_EQ(TTMLExporter::exportText(workedSet(), AudioTimestamp(200), std::string("Night Drive")),
              expected);
    // Without a duration the last line ends 5 s after it starts: 61.25 + 5 = 66.25 s.
    SynchronizedLyrics one{
        "und", ContentType::lyrics, "", {LyricLine{AudioTimestamp(61.25), "x", {}, std::nullopt}}};
    EXPECT_NE(TTMLExporter::exportText(one, std::nullopt, std::nullopt).find("end=\"00:01:06.250\""),
              std::string::npos);
}

TEST(TTMLExporter, EscapingAndForbiddenCharacters) {
    // Every ampersand is escaped, even one that already starts an entity, so escaping a text twice
    // changes it. Apostrophes are left alone, since attributes are written in double quotes.
    EXPECT_EQ(TTMLExporter::xmlEscaped("a&b<c>d\"e'f &amp;"), "a&amp;b&lt;c&gt;d&quot;e'f &amp;amp;");
    // XML 1.0 cannot carry most C0 controls, U+FFFE/U+FFFF or malformed UTF-8: they are dropped.
    EXPECT_EQ(
        TTMLExporter::xmlEscaped(std::string("a\x01\x1F\tb\n\xEF\xBF\xBE\xEF\xBF\xBF\xC3(c\xC3\xA9", 17)),
        "a\tb\n(c\xC3\xA9");
    // Starting from no lyrics leaves the body and metadata empty, so the fields set below are what
    // shapes the output.
    TTMLDocument d = TTMLDocument::from({}, std::nullopt);
    d.frameRate = 25;
    d.styles.push_back(TTMLStyle{"s1", {{"tts:fontSize", "10px"}, {"tts:color", "red"}}});
    d.regions.push_back(TTMLRegion{"r1", "0% 0%", std::nullopt, "after", {}});
    std::string text = TTMLExporter::exportDocument(d);
    EXPECT_NE(text.find("ttp:timeBase=\"media\" ttp:frameRate=\"25\">"), std::string::npos);
    // Properties are held in a map and come out in key order, which is why color precedes fontSize
    // although it was added second.
    EXPECT_NE(text.find("<style xml:id=\"s1\" tts:color=\"red\" tts:fontSize=\"10px\"/>"), std::string::npos);
    // The unset optional field gives no attribute at all, not an empty one.
    EXPECT_NE(text.find("<region xml:id=\"r1\" tts:origin=\"0% 0%\" tts:displayAlign=\"after\"/>"),
              std::string::npos);
    // An empty body is still written as a pair of tags, whereas the metadata element is left out
    // when it would hold nothing.
    EXPECT_NE(text.find("  <body>\n  </body>\n"), std::string::npos);
    EXPECT_EQ(text.find("<metadata>"), std::string::npos);
}

TEST(TTMLDocument, FromLyricsAgentsAndDivisions) {
    // The lines are out of time order on purpose, and Anna speaks in both sets.
    SynchronizedLyrics a{"eng", ContentType::lyrics, "", {}};
    a.lines = {LyricLine{AudioTimestamp(5), "l1", {}, std::string("Anna")},
               LyricLine{AudioTimestamp(1), "l2", {}, std::nullopt}};
    SynchronizedLyrics b{"deu", ContentType::events, "desc", {}};
    b.lines = {LyricLine{AudioTimestamp(2), "l3", {}, std::string("Ben")},
               LyricLine{AudioTimestamp(3), "", {}, std::string("Anna")}};
    auto d = TTMLDocument::from({a, b}, std::nullopt);
    // Agents are gathered across all sets and a repeated speaker is added once, so three spoken
    // lines give two agents.
    ASSERT_EQ(d.agents.size(), 2u);
    EXPECT_EQ(d.agents[0], (TTMLAgent{"anna", "person", "Anna"}));
    EXPECT_EQ(d.agents[1], (TTMLAgent{"ben", "person", "Ben"}));
    EXPECT_EQ(d.language, "eng");
    ASSERT_EQ(d.divisions.size(), 2u);
    // Paragraphs are sorted by time before the ends are filled in: l2 starts at 1 s and ends at 5
    // s, where l1 begins. As the last of its division, l1 has no end.
    EXPECT_EQ(d.divisions[0].paragraphs[0].text, "l2");
    EXPECT_EQ(d.divisions[0].paragraphs[0].end, AudioTimestamp(5));
    EXPECT_FALSE(d.divisions[0].paragraphs[1].end);
    EXPECT_EQ(d.divisions[0].paragraphs[1].agentID, "anna");
    EXPECT_EQ(TTMLDocument::from({}, std::string("T")).language, "und");

    // Letters are lowercased, including the non-ASCII one given as UTF-8 bytes, runs of spaces
    // become one hyphen, and punctuation and outer spaces vanish. A name made of punctuation alone
    // gives an empty slug.
    EXPECT_EQ(TTMLDocument::slugify("DJ Bob!"), "dj-bob");
    EXPECT_EQ(TTMLDocument::slugify("  Mary  Jane "), "mary-jane");
    EXPECT_EQ(TTMLDocument::slugify("\xC3\x9Cnal 2"), "\xC3\xBCnal-2");
    EXPECT_EQ(TTMLDocument::slugify("?! ."), "");
    // A known two-letter code is mapped whatever its case. A tag with a region or an unknown code
    // is returned unchanged.
    EXPECT_EQ(TTMLDocument::toISO6392("EN"), "eng");
    EXPECT_EQ(TTMLDocument::toISO6392("en-US"), "en-US");
    EXPECT_EQ(TTMLDocument::toISO6392("xx"), "xx");
}

TEST(TTMLRoundTrip, DocumentWrittenByUsReadsBackToTheSameModel) {
    // Between them the two sets cover segments, speakers, a non-ASCII name and characters that
    // need escaping.
    SynchronizedLyrics karaoke = workedSet();
    SynchronizedLyrics second{"fra", ContentType::lyrics, "", {}};
    second.lines = {LyricLine{AudioTimestamp(1), "ligne <une> & \"deux\"", {}, std::string("Zoë")},
                    LyricLine{AudioTimestamp(3.25), "fin", {}, std::nullopt}};
    std::vector<SynchronizedLyrics> lyrics = {karaoke, second};
    TTMLDocument written = TTMLDocument::from(lyrics, std::string("Title & more"));
    TTMLDocument read = TTMLParser().parseDocument(TTMLExporter::exportDocument(written));
    // Comparing the models first separates faults in writing and reading from faults in the
    // conversion to lyrics below.
    EXPECT_EQ(read, written);
    auto back = read.toSynchronizedLyrics();
    ASSERT_EQ(back.size(), 2u);
    // The conversion to a document sorts lines by time, so the result is compared with the sorted
    // set.
    EXPECT_EQ(back[0], karaoke.sorted());
    EXPECT_EQ(back[1], second);

    // This route writes no agents, so the speaker cannot come back. The check is therefore limited
    // to the number of lines and the first text.
    auto single = TTMLParser().parseLyrics(TTMLExporter::exportText(second, std::nullopt, std::nullopt));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].lines.size(), 2u);
    EXPECT_EQ(single[0].lines[0].text, second.lines[0].text);
}

TEST(TTMLParser, MinimalDocumentAndDefaults) {
    // The document declares no time base, frame rate or agents, so the checks show the parser's
    // defaults.
    auto d = TTMLParser().parseDocument(
        "<tt xml:lang=\"de\" xmlns=\"http://www.w3.org/ns/ttml\"><body><div><p begin=\"00:00:01.000\" "
        "end=\"00:00:02.500\">Hello</p></div></body></tt>");
    EXPECT_EQ(d.language, "de");
    EXPECT_EQ(d.timeBase, "media");
    EXPECT_FALSE(d.frameRate);
    ASSERT_EQ(d.divisions.size(), 1u);
    ASSERT_EQ(d.divisions[0].paragraphs.size(), 1u);
    EXPECT_EQ(d.divisions[0].paragraphs[0],
              (TTMLParagraph{AudioTimestamp(1), AudioTimestamp(2.5), "Hello", {}, {}, {}, {}, {}}));
    // A document without xml:lang reads as "en", whereas a model built from no lyrics has "und".
    EXPECT_EQ(TTMLParser().parseDocument("<tt><body/></tt>").language, "en");
}

TEST(TTMLParser, ParagraphTimingSpansAndText) {
    // Each paragraph isolates one rule. They share a division so that a single parse covers them,
    // and the last paragraph stands outside any div.
    auto d = TTMLParser().parseDocument(doc(
        "<body><div>"
        "<p begin=\"5s\" dur=\"2s\">a</p>"
        "<p begin=\"5s\" end=\"3s\" dur=\"2s\">b</p>"
        "<p begin=\"5s\">c</p>"
        "<p begin=\"5s\" end=\"x\" dur=\"2s\">d</p>"
        "<p begin=\"1s\">lost <span begin=\"2s\">A</span>\n   <span begin=\"bad\">B</span><span> </span></p>"
        "<p begin=\"1s\">one<br/>two   three\n     four</p>"
        "<p begin=\"1s\"><![CDATA[hidden]]>shown</p>"
        "</div><p begin=\"9s\">orphan</p></body>"));
    ASSERT_EQ(d.divisions.size(), 2u);
    const auto& p = d.divisions[0].paragraphs;
    ASSERT_EQ(p.size(), 7u);
    // The end is begin plus dur, 5 + 2 = 7 s. An explicit end wins over dur, as in the next
    // paragraph, but one that cannot be read falls back to dur instead of failing the parse.
    EXPECT_EQ(p[0].end, AudioTimestamp(7));
    EXPECT_EQ(p[1].end, AudioTimestamp(3));
    EXPECT_FALSE(p[2].end);
    EXPECT_EQ(p[3].end, AudioTimestamp(7));
    // Once a paragraph has spans, its text is built from them alone, so "lost" disappears and the
    // blank span is dropped.
    EXPECT_EQ(p[4].text, "A B");
    ASSERT_EQ(p[4].spans.size(), 2u);
    EXPECT_EQ(p[4].spans[0].begin, AudioTimestamp(2));
    // A span whose begin cannot be read takes the begin of its paragraph, here 1 s. An unreadable
    // begin on the paragraph itself is an error.
    EXPECT_EQ(p[4].spans[1].begin, AudioTimestamp(1));
    // A br and a newline in the source both become line breaks, while runs of spaces shrink to one
    // and indentation after a newline is removed.
    EXPECT_EQ(p[5].text, "one\ntwo three\nfour");
    // CDATA content is ignored and does not reach the text.
    EXPECT_EQ(p[6].text, "shown");
    // A paragraph directly under body gets a division of its own, without a language.
    EXPECT_EQ(d.divisions[1].paragraphs[0].text, "orphan");
    EXPECT_FALSE(d.divisions[1].language);
}

TEST(TTMLParser, HeadMetadataStylesRegionsAgents) {
    // The second agent and the second style have no xml:id and are skipped, since nothing could
    // refer to them. The title inside the body must not replace the one from the head, whose outer
    // spaces are trimmed.
    auto d = TTMLParser().parseDocument(doc(
        "<head><metadata><ttm:title> T </ttm:title><ttm:desc>D</ttm:desc>"
        "<ttm:agent xml:id=\"a1\" type=\"person\"><ttm:name>Ann</ttm:name></ttm:agent><ttm:agent type=\"x\"/>"
        "</metadata><styling><style xml:id=\"s\" tts:color=\"red\" tts:fontSize=\"1c\" "
        "style=\"other\"/><style/>"
        "</styling><layout><region xml:id=\"r\" tts:origin=\"1 2\" tts:extent=\"3 4\" "
        "tts:textAlign=\"center\"/>"
        "</layout></head><body><ttm:title>ignored</ttm:title><div><p begin=\"0s\" ttm:agent=\"a1\">x</p>"
        "<p begin=\"0s\" ttm:agent=\"zz\">y</p></div></body>",
        " xml:lang=\"FR\" ttp:frameRate=\"25\""));
    EXPECT_EQ(d.title, "T");
    EXPECT_EQ(d.description, "D");
    ASSERT_EQ(d.agents.size(), 1u);
    EXPECT_EQ(d.agents[0], (TTMLAgent{"a1", "person", "Ann"}));
    ASSERT_EQ(d.styles.size(), 1u);
    // The style reference is not stored as a property; the tts attributes are.
    EXPECT_EQ(d.styles[0].properties,
              (std::map<std::string, std::string>{{"tts:color", "red"}, {"tts:fontSize", "1c"}}));
    EXPECT_EQ(d.styles[0].color(), "red");
    ASSERT_EQ(d.regions.size(), 1u);
    EXPECT_EQ(d.regions[0].origin, "1 2");
    // Origin and extent have fields of their own, so textAlign is the one entry left in the map.
    EXPECT_EQ(d.regions[0].properties.size(), 1u);
    EXPECT_EQ(d.frameRate, 25);
    auto lyrics = d.toSynchronizedLyrics();
    ASSERT_EQ(lyrics.size(), 1u);
    // The div has no language, so the document's FR is used and mapped to the three-letter code.
    EXPECT_EQ(lyrics[0].language, "fra");
    EXPECT_EQ(lyrics[0].lines[0].speaker, "Ann");
    // An agent id with no matching agent is kept as the speaker's name, so the information is not
    // lost.
    EXPECT_EQ(lyrics[0].lines[1].speaker, "zz");
}

TEST(TTMLTimeParser, Expressions) {
    // An empty seconds value means that the expression must throw.
    struct Case {
        const char* text;
        std::optional<std::int64_t> frameRate, tickRate;
        std::optional<double> seconds;
    };
    // Frames are divided by the frame rate, so 12 frames are 12 / 25 = 0.48 s, or 12 / 30 = 0.4 s
    // when no rate is given. Ticks count as whole seconds without a tick rate. A rate of zero is
    // refused when the expression needs it. Units may be chained without spaces, 1h30m being 3600
    // + 1800 = 5400 s, and the first clock field may be fractional, 0.5 hours being 1800 s. A bare
    // number, a sign, inf and nan are rejected.
    for (const auto& c : std::vector<Case>{{"00:00:01:12", 25, {}, 1.48},
                                           {"00:00:01:12", {}, {}, 1.4},
                                           {"10t", {}, {}, 10},
                                           {"10t", {}, 10, 1},
                                           {"1.5ms", {}, {}, 0.0015},
                                           {"1h30m", {}, {}, 5400},
                                           {"2m30s", {}, {}, 150},
                                           {"1.5m", {}, {}, 90},
                                           {" 00:00:01.5 ", {}, {}, 1.5},
                                           {"0.5:00:00", {}, {}, 1800},
                                           {"90", {}, {}, {}},
                                           {"-5s", {}, {}, {}},
                                           {"00:01", {}, {}, {}},
                                           {"01:02:03:04:05", {}, {}, {}},
                                           {"00::05", {}, {}, {}},
                                           {"10f", {}, {}, {}},
                                           {"1h 30m", {}, {}, {}},
                                           {"inf:00:00", {}, {}, {}},
                                           {"nans", {}, {}, {}},
                                           {"5t", {}, 0, {}},
                                           {"00:00:00:05", 0, {}, {}},
                                           {"", {}, {}, {}}}) {
        TTMLTimeParser parser(c.frameRate, c.tickRate);
        if (c.seconds) {
            // Values such as 1.48 have no exact binary form, so the comparison allows a tiny
            // difference.
            EXPECT_NEAR(parser.parse(c.text).timeInterval(), *c.seconds, 1e-9) << c.text;
        } else {
            EXPECT_THROW(parser.parse(c.text), TTMLParseError) << c.text;
        }
    }
    try {
        TTMLTimeParser().parse(" soon ");
    } catch (const TTMLParseError& e) {
        // The message quotes the expression after trimming, without the surrounding spaces.
        EXPECT_EQ(std::string(e.what()), "Invalid TTML time expression: \"soon\".");
    }
}

TEST(TTMLParser, ErrorsAreTyped) {
    // The error carries the name of the element that lacks its begin, and equality takes that into
    // account.
    EXPECT_EQ(parseError(doc("<body><div><p>x</p></div></body>")), TTMLParseError::missingTiming("p"));
    EXPECT_EQ(std::string(TTMLParseError::missingTiming("p").what()),
              "Missing timing (begin attribute) on <p>.");
    EXPECT_EQ(parseError(doc("<body><div><p begin=\"soon\">x</p></div></body>")),
              TTMLParseError::invalidTimeExpression("soon"));
    // The root element decides this kind: the input is well-formed and even has a timed p, but its
    // root is not tt.
    EXPECT_EQ(parseError("<html><p begin=\"1s\">x</p></html>"), TTMLParseError::notTTML());
    EXPECT_EQ(parseError("<tt><body><div><p begin=\"1s\">x</p>").kind(), TTMLParseError::Kind::invalidXML);
    // A paragraph error recorded before the XML error wins.
    EXPECT_EQ(parseError("<tt><body><div><p>x</p><p begin=\"1s\">"), TTMLParseError::missingTiming("p"));
    // Empty input has no root element to judge, so it counts as broken XML and not as a foreign
    // format.
    EXPECT_EQ(parseError("").kind(), TTMLParseError::Kind::invalidXML);
}

TEST(TTMLParser, RefusesDoctypeAndEntities) {
    // The first text nests entities, where b would expand to 8 × 10 = 80 characters. The second
    // has a doctype with an external reference above a body that parses on its own elsewhere in
    // these tests, so the doctype alone must cause the refusal. The third points an entity at a
    // file, and the last uses an undeclared entity without any doctype.
    const std::vector<std::string> hostile = {
        "<?xml version=\"1.0\"?><!DOCTYPE tt [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<tt><body><div><p begin=\"1s\">&b;</p></div></body></tt>",
        "<?xml version=\"1.0\"?><!DOCTYPE tt SYSTEM \"file:///etc/passwd\"><tt><body/></tt>",
        "<?xml version=\"1.0\"?><!DOCTYPE tt [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><tt><body><div><p "
        "begin=\"1s\">&x;</p></div></body></tt>",
        "<tt><body><div><p begin=\"1s\">&undefined;</p></div></body></tt>"};
    for (const auto& text : hostile) {
        auto e = parseError(text);
        // Only the kind is compared, since the detail may differ from one input to the next; the
        // text is printed to show which one failed.
        EXPECT_EQ(e.kind(), TTMLParseError::Kind::invalidXML) << text;
    }
}
