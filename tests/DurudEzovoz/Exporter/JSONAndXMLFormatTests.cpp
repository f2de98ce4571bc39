/*
 * Checks the two Podlove codecs and the podcast namespace codec: the exact text they write, what
 * their readers overlook and which error each kind of bad input gives. Tests build lists with
 * chapters() and compare errors through exportErrorOf(). Faults in a chapter's fields are compared
 * with their whole message, while faults found by the underlying parser are compared by prefix.
 * The three writers share rounding to milliseconds and leave out chapter ends, but they differ on
 * times and on titles that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DurudEzovoz/Exporter/PodcastNamespaceParser.h"
#include "DurudEzovoz/Exporter/PodloveJSONExporter.h"
#include "DurudEzovoz/Exporter/PodloveXMLExporter.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;
using ChapterTest::exportErrorOf;

namespace {

// Must match the writer's output byte for byte, because xmlLine() cuts it off by length.
const std::string kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<psc:chapters version=\"1.2\" xmlns:psc=\"http://podlove.org/simple-chapters\">\n";

// What is left between the header and the closing tag. Both are removed by length without looking
// at them, so a change to either shows up clearly in the empty-list check and as shifted text
// elsewhere.
std::string xmlLine(const ChapterList& list) {
    std::string text = PodloveXMLExporter::exportText(list);
    return text.substr(kHeader.size(),
                       text.size() - kHeader.size() - std::string("</psc:chapters>\n").size());
}

} // namespace

// ---- Podlove XML ----

TEST(PodloveXML, WritesOneElementPerChapter) {
    // An empty list still gives a complete document with an empty root element.
    EXPECT_EQ(PodloveXMLExporter::exportText(ChapterList()), kHeader + "</psc:chapters>\n");
    // The end at 70 s is left out, since the element carries just start, title and href.
    EXPECT_EQ(xmlLine(chapters({{65.5, "Part 2", 70.0}})),
              "  <psc:chapter start=\"00:01:05.500\" title=\"Part 2\" />\n");
    EXPECT_EQ(
        xmlLine(chapters({{0, "L", std::nullopt, "https://example.org/a?b=1&c=2"}})),
        "  <psc:chapter start=\"00:00:00.000\" title=\"L\" href=\"https://example.org/a?b=1&amp;c=2\" />\n");
    struct Row {
        double start;
        const char* text;
    };
    // Times are rounded to the nearest millisecond before they are split up. So 0.0004 s gives 0
    // ms and 0.0005 s gives 1 ms, while 59.9996 s becomes 60000 ms and carries into the minute,
    // never showing as 60 seconds. Hours are not limited to two digits: 360000 s is 100 hours.
    for (const Row& r :
         {Row{3725.5, "01:02:05.500"}, Row{0.0004, "00:00:00.000"}, Row{0.0005, "00:00:00.001"},
          Row{59.9996, "00:01:00.000"}, Row{360000, "100:00:00.000"}})
        EXPECT_EQ(xmlLine(chapters({{r.start, "x"}})),
                  "  <psc:chapter start=\"" + std::string(r.text) + "\" title=\"x\" />\n");
}

TEST(PodloveXML, EscapesEntitiesWhitespaceAndDropsWhatXMLCannotCarry) {
    struct Row {
        const char* title;
        const char* written;
    };
    // Text that already looks like an entity is escaped again, so it reads back as typed. Tab and
    // line breaks become character references, because an XML parser turns raw ones in an
    // attribute into spaces. Control characters, U+FFFE and bytes that are not UTF-8 are dropped
    // without an error; 7F is allowed in XML 1.0 and stays.
    for (const Row& r :
         {Row{"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"}, Row{"&lt;", "&amp;lt;"},
          Row{"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"}, Row{"x\x01\x1Fy\xEF\xBF\xBEz", "xyz"},
          Row{"bad\xFF\xC3utf8", "badutf8"}, Row{"\xF0\x9F\x8E\xA7 \x7F", "\xF0\x9F\x8E\xA7 \x7F"}})
        EXPECT_EQ(xmlLine(chapters({{0, r.title}})),
                  "  <psc:chapter start=\"00:00:00.000\" title=\"" + std::string(r.written) + "\" />\n")
            << r.title;
}

TEST(PodloveXML, ReadsChapterElementsAnywhereUnderAnyPrefix) {
    // Elements match on the local name "chapter" at any depth, and the prefixes need no
    // declaration. <Chapter> has no title, so a match that ignored case would raise an error here
    // instead of skipping it.
    ChapterList list = PodloveXMLExporter::importChapters(
        "<root><chapter start=\"1:05\" title=\"A\" other=\"x\"/><x:y><a:chapter start=\"00:00:02.5\" "
        "title=\" B &#10;\" href=\"https://example.org/b\"/></x:y><chapters/><Chapter start=\"1:00\"/>"
        "<chapter start=\"00:03\" title=\"C\" href=\"\"/><chapter start=\"00:04\" title=\"D\" href=\"a "
        "b\"/></root>");
    ASSERT_EQ(list.count(), 4u);
    // "1:05" is minutes and seconds: 1 × 60 + 5 = 65.
    EXPECT_EQ(list[0].start().timeInterval(), 65);
    EXPECT_EQ(list[0].title(), "A");
    EXPECT_FALSE(list[0].url());
    EXPECT_EQ(list[1].start().timeInterval(), 2.5);
    // The title is not trimmed, and the line break written as a reference is kept.
    EXPECT_EQ(list[1].title(), " B \n");
    EXPECT_EQ(list[1].url()->absoluteString(), "https://example.org/b");
    // An empty href, or one with a space in it as in the next check, costs the chapter its link
    // but is no error.
    EXPECT_FALSE(list[2].url());
    EXPECT_FALSE(list[3].url());
    EXPECT_FALSE(list[0].end());

    // Neither the version number nor the undeclared prefix is objected to, and a document without
    // chapters is an empty list.
    EXPECT_TRUE(PodloveXMLExporter::importChapters("<psc:chapters version=\"9\"/>").isEmpty());
    ChapterList back = PodloveXMLExporter::importChapters(
        PodloveXMLExporter::exportText(chapters({{1.234, "&<>\"' x", 9.0, "https://example.org/?a=1&b=2"}})));
    ASSERT_EQ(back.count(), 1u);
    EXPECT_EQ(back[0].title(), "&<>\"' x");
    EXPECT_EQ(back[0].start().timeInterval(), 1.234);
    EXPECT_EQ(back[0].url()->absoluteString(), "https://example.org/?a=1&b=2");
    // The chapter went in with an end at 9 s; the format has no place for it, so it is lost.
    EXPECT_FALSE(back[0].end());
}

TEST(PodloveXML, Failures) {
    struct Row {
        const char* text;
        const char* payload;
    };
    // One bad chapter fails the whole import, even after a good one as in the second row. A time
    // needs at least one colon, so "65" is refused, and the message quotes the attribute as it
    // stands, spaces included.
    for (const Row& r : {
             Row{"<c><chapter title=\"A\"/></c>", "Missing 'start' attribute in chapter element."},
             Row{"<c><chapter start=\"00:01\" title=\"A\"/><chapter start=\"00:02\"/></c>",
                 "Missing 'title' attribute in chapter element."},
             Row{"<c><chapter start=\"65\" title=\"A\"/></c>", "Invalid timestamp '65'."},
             Row{"<c><chapter start=\" -1:00 \" title=\"A\"/></c>", "Invalid timestamp ' -1:00 '."},
         })
        EXPECT_EQ(exportErrorOf([&] { PodloveXMLExporter::importChapters(r.text); }),
                  ExportError::invalidFormat(r.payload))
            << r.text;
    // Empty text, an unclosed or mismatched tag, plain text and two root elements are all faults
    // in the XML itself, so the parser reports them in its own words after the prefix.
    for (const char* text : {"", "<a>", "<a></b>", "not xml", "<a/><b/>"}) {
        auto e = exportErrorOf([&] { PodloveXMLExporter::importChapters(text); });
        EXPECT_EQ(e.kind(), ExportError::Kind::invalidFormat) << text;
        EXPECT_EQ(e.payload().rfind("XML parsing failed: ", 0), 0u) << e.payload();
    }
}

// ---- Podlove JSON ----

TEST(PodloveJSON, WritesSortedKeysAndPlainSlashes) {
    // Compared as parsed JSON, so the layout of the empty array is left open. The check below
    // fixes the layout for a list with chapters.
    EXPECT_EQ(nlohmann::json::parse(PodloveJSONExporter::exportText(ChapterList())),
              nlohmann::json::parse(R"({"chapters": [], "version": "1.2"})"));
    std::string text = PodloveJSONExporter::exportText(
        chapters({{65.5, "a/b", 70.0, "https://example.org/x"}, {3725.5, "no link"}}));
    // Keys come in alphabetical order, which puts version after chapters. A chapter without a link
    // has no href key at all, rather than null, and the end at 70 s is not written.
    EXPECT_EQ(text, "{\n  \"chapters\": [\n    {\n      \"href\": \"https://example.org/x\",\n"
                    "      \"start\": \"00:01:05.500\",\n      \"title\": \"a/b\"\n    },\n    {\n"
                    "      \"start\": \"01:02:05.500\",\n      \"title\": \"no link\"\n    }\n  ],\n"
                    "  \"version\": \"1.2\"\n}\n");
}

TEST(PodloveJSON, ReadsAndRefuses) {
    // Unknown keys and the type of version are ignored. An href that is empty or not a string
    // means no link, while a relative one such as "/rel" is kept.
    ChapterList list = PodloveJSONExporter::importChapters(
        R"({"version": 7, "extra": null, "chapters": [{"start": "1:05", "title": "A", "href": "", "x": 1},
           {"start": "00:00:02.5", "title": "B", "href": 5}, {"start": "00:03", "title": "C", "href": "/rel"}]})");
    ASSERT_EQ(list.count(), 3u);
    EXPECT_EQ(list[0].start().timeInterval(), 65);
    EXPECT_FALSE(list[0].url());
    EXPECT_FALSE(list[1].url());
    EXPECT_EQ(list[2].url()->absoluteString(), "/rel");
    EXPECT_TRUE(PodloveJSONExporter::importChapters(R"({"chapters": []})").isEmpty());

    struct Row {
        const char* text;
        const char* payload;
    };
    // An array with a single element that is not an object counts as no valid array, even after a
    // good entry. A value of the wrong type counts as missing, so a numeric start of 65 gives the
    // same message as no start.
    for (const Row& r : {
             Row{R"([{"chapters": []}])", "Expected a JSON object at root level."},
             Row{R"({"chapters": {}})", "Missing or invalid 'chapters' array."},
             Row{R"({"chapter": []})", "Missing or invalid 'chapters' array."},
             Row{R"({"chapters": ["x"]})", "Missing or invalid 'chapters' array."},
             Row{R"({"chapters": [{"start": "00:01", "title": "A"}, 1]})",
                 "Missing or invalid 'chapters' array."},
             Row{R"({"chapters": [{"start": 65, "title": "A"}]})", "Missing 'start' in chapter entry."},
             Row{R"({"chapters": [{"title": "A"}]})", "Missing 'start' in chapter entry."},
             Row{R"({"chapters": [{"start": "00:01", "title": null}]})", "Missing 'title' in chapter entry."},
         })
        EXPECT_EQ(exportErrorOf([&] { PodloveJSONExporter::importChapters(r.text); }),
                  ExportError::invalidFormat(r.payload))
            << r.text;
    // A lone string, number or null is well-formed JSON but is still refused as "Invalid JSON",
    // unlike a root array, which gets the message about the root object.
    for (const char* text : {"", "\"chapters\"", "12", "null", "{", "{\"chapters\": [}", "{} {}"}) {
        auto e = exportErrorOf([&] { PodloveJSONExporter::importChapters(text); });
        EXPECT_EQ(e.kind(), ExportError::Kind::invalidFormat) << text;
        EXPECT_EQ(e.payload().rfind("Invalid JSON: ", 0), 0u) << e.payload();
    }
    // Unlike the XML reader, which turns a bad time into an ExportError, this one lets the
    // timestamp error through. exportErrorOf() would count that as a failure, so the error is
    // caught by hand.
    try {
        PodloveJSONExporter::importChapters(R"({"chapters": [{"start": "65", "title": "A"}]})");
        FAIL() << "no error";
    } catch (const AudioTimestampError& e) {
        EXPECT_EQ(e.kind(), AudioTimestampError::Kind::invalidFormat);
    }
}

// ---- podcast namespace ----

TEST(PodcastNamespace, WritesExactDecimalStarts) {
    EXPECT_EQ(nlohmann::json::parse(PodcastNamespaceParser::exportText(ChapterList())),
              nlohmann::json::parse(R"({"chapters": [], "version": "1.2.0"})"));
    struct Row {
        double start;
        const char* written;
    };
    // The start is rounded to milliseconds and written without trailing zeros: 3661.1234 becomes
    // 3661123 ms and then 3661.123, and 59.9996 becomes 60. Large values keep plain digits and
    // never switch to an exponent.
    for (const Row& r :
         {Row{0, "0"}, Row{90, "90"}, Row{12.5, "12.5"}, Row{0.0004, "0"}, Row{0.0005, "0.001"},
          Row{59.9996, "60"}, Row{3661.1234, "3661.123"}, Row{1.1, "1.1"}, Row{360000.02, "360000.02"},
          Row{1e12 + 0.123, "1000000000000.123"}}) {
        std::string text = PodcastNamespaceParser::exportText(chapters({{r.start, "x"}}));
        // The comma and line break are part of the search, because "startTime": 0 alone would also
        // be found in 0.001.
        EXPECT_NE(text.find("\"startTime\": " + std::string(r.written) + ",\n"), std::string::npos)
            << r.start << "\n"
            << text;
    }
    // Unlike the Podlove writer's output, the link is under url and the start is a number. The end
    // at 5 s is left out.
    EXPECT_EQ(PodcastNamespaceParser::exportText(chapters({{1, "T/x", 5.0, "https://example.org/a"}})),
              "{\n  \"chapters\": [\n    {\n      \"startTime\": 1,\n      \"title\": \"T/x\",\n"
              "      \"url\": \"https://example.org/a\"\n    }\n  ],\n  \"version\": \"1.2.0\"\n}\n");
}

TEST(PodcastNamespace, ReadsAndRefuses) {
    // Whole numbers, decimals and exponents are all accepted as starts. Unknown keys, a url that
    // is not a string and a version of the wrong type are passed over.
    ChapterList list = PodcastNamespaceParser::parse(
        R"({"chapters": [{"startTime": 12, "title": "A", "url": "", "img": "x"}, {"startTime": 12.0, "title": "B",
            "url": 3}, {"startTime": -5, "title": "C", "url": "https://example.org/c"}, {"startTime": 1e2,
            "title": "D", "toc": false}], "version": []})");
    ASSERT_EQ(list.count(), 4u);
    EXPECT_EQ(list[0].start().timeInterval(), 12);
    EXPECT_EQ(list[1].start().timeInterval(), 12);
    // The start of -5 is raised to 0 instead of being refused.
    EXPECT_EQ(list[2].start().timeInterval(), 0);
    EXPECT_EQ(list[3].start().timeInterval(), 100);
    EXPECT_FALSE(list[0].url());
    EXPECT_FALSE(list[1].url());
    EXPECT_EQ(list[2].url()->absoluteString(), "https://example.org/c");
    EXPECT_FALSE(list[0].end());

    struct Row {
        const char* text;
        const char* payload;
    };
    // A startTime given as a string or null is refused like a missing one, with no attempt to
    // convert "12". The start is checked before the title, so an empty entry is reported for its
    // startTime.
    for (const Row& r : {
             Row{R"([])", "Expected a JSON object at root level."},
             Row{R"({"chapters": null})", "Missing or invalid 'chapters' array."},
             Row{R"({"chapters": [{"startTime": "12", "title": "A"}]})",
                 "Missing or invalid 'startTime' in chapter entry."},
             Row{R"({"chapters": [{"startTime": null, "title": "A"}]})",
                 "Missing or invalid 'startTime' in chapter entry."},
             Row{R"({"chapters": [{}]})", "Missing or invalid 'startTime' in chapter entry."},
             Row{R"({"chapters": [{"startTime": 1}]})", "Missing 'title' in chapter entry."},
             Row{R"({"chapters": [{"startTime": 1, "title": 2}]})", "Missing 'title' in chapter entry."},
         })
        EXPECT_EQ(exportErrorOf([&] { PodcastNamespaceParser::parse(r.text); }),
                  ExportError::invalidFormat(r.payload))
            << r.text;
    // As in the Podlove JSON reader, a lone string fails as invalid JSON and not for its missing
    // root object.
    EXPECT_EQ(
        exportErrorOf([] { PodcastNamespaceParser::parse("\"x\""); }).payload().rfind("Invalid JSON: ", 0),
        0u);
}

TEST(ChapterJSON, WritersRefuseTitlesThatAreNotUTF8) {
    // C3 opens a two-byte character that never finishes. The XML writer drops such bytes, but both
    // JSON writers refuse the whole list.
    auto list = chapters({{0, "bad\xC3"}});
    const ExportError expected = ExportError::invalidData("Failed to encode JSON as UTF-8.");
    EXPECT_EQ(exportErrorOf([&] { PodloveJSONExporter::exportText(list); }), expected);
    EXPECT_EQ(exportErrorOf([&] { PodcastNamespaceParser::exportText(list); }), expected);
}
