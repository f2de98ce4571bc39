// Text that is damaged, hostile or huge gets a typed error (or a plain result), never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/PodloveXMLExporter.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;
using ChapterTest::exportErrorOf;

namespace {

// Markdown is left out because it can be written but not read, and the lyrics formats because both
// directions refuse them.
const ExportFormat kReadable[] = {ExportFormat::podloveJSON,      ExportFormat::podloveXML,
                                  ExportFormat::mp4chaps,         ExportFormat::ffmetadata,
                                  ExportFormat::podcastNamespace, ExportFormat::cueSheet};
// The readable formats plus markdown, so a rule for writers is tried on each chapter format that
// can be exported.
const ExportFormat kWritable[] = {ExportFormat::podloveJSON, ExportFormat::podloveXML,
                                  ExportFormat::mp4chaps,    ExportFormat::ffmetadata,
                                  ExportFormat::markdown,    ExportFormat::podcastNamespace,
                                  ExportFormat::cueSheet};

// Reads `text` in the format; a result or one of the codec's typed errors is fine.
void readsOrFailsTyped(const std::string& text, ExportFormat format) {
    // The result is dropped, because only the way the call ends matters here. Timestamp errors
    // have their own type and can come straight out of a reader: a Podlove JSON start of "65"
    // raises AudioTimestampError, not ExportError. An exception of another type leaves this
    // function and fails the calling test.
    try {
        ChapterExporter::importChapters(text, format);
    } catch (const ExportError&) {
    } catch (const AudioTimestampError&) {
    }
}

} // namespace

TEST(ChapterBadInput, TextThatIsNotUTF8IsRefusedByEveryReader) {
    // The four texts break UTF-8 in different ways: a byte that can never occur (FF), a two-byte
    // character cut off at the end of the text (C3), an encoded surrogate (ED A0 80 is U+D800) and
    // an overlong form of "/" (C0 AF). Each reader must give this same error, even for text its
    // own syntax would also refuse.
    const ExportError expected = ExportError::invalidData("Failed to decode string as UTF-8.");
    for (std::string text :
         {std::string("00:00:01 T\xFFitle\n"), std::string("00:01 \xC3"),
          std::string("00:01 \xED\xA0\x80 surrogate"), std::string("00:01 \xC0\xAF overlong")})
        for (ExportFormat f : kReadable)
            EXPECT_EQ(exportErrorOf([&] { ChapterExporter::importChapters(text, f); }), expected)
                << toString(f) << " " << text;
}

TEST(ChapterBadInput, TruncatedDocumentsFailTyped) {
    // The first title ends in a four-byte character, so where a writer puts it out raw, some cuts
    // fall inside a character and not just inside a tag, string or number.
    auto list = chapters({{0, "Intro \xF0\x9F\x8E\xA7", 5.0, "https://example.org/a"}, {5, "Two", 9.0}});
    for (ExportFormat f : kReadable) {
        std::string full = ChapterExporter::exportText(list, f);
        // The cuts run from the empty text to one byte short of the whole. Either outcome is
        // accepted, since the front part of a line-based format can still be a valid, shorter
        // list.
        for (std::size_t cut = 0; cut < full.size(); ++cut)
            readsOrFailsTyped(full.substr(0, cut), f);
    }
}

TEST(ChapterBadInput, DocumentTypesAndEntitiesAreRefused) {
    // Each entity holds ten of the one below it, so lol4 would grow to 10 × 10 × 10 = 1000 copies
    // of "lol". The expected error is about the declaration itself, so the reader must stop there
    // and not at some size limit.
    const std::string bomb =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
        "]>\n<c><chapter start=\"00:01\" title=\"&lol4;\"/></c>";
    // The title is plain text and uses no entity, so the DOCTYPE alone must be enough for the
    // refusal.
    const std::string external = "<!DOCTYPE c SYSTEM \"file:///etc/passwd\"><c><chapter start=\"00:01\" "
                                 "title=\"x\"/></c>";
    // A parameter entity is used inside the DOCTYPE, before the first element, so a check made on
    // elements would come too late.
    const std::string parameter = "<!DOCTYPE c [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><c/>";
    // With no DOCTYPE, this text gets past the declaration rule and fails as a reference to an
    // entity nobody declared.
    const std::string undeclared = "<c><chapter start=\"00:01\" title=\"&xxe;\"/></c>";
    for (const std::string& text : {bomb, external, parameter}) {
        EXPECT_EQ(
            exportErrorOf([&] { PodloveXMLExporter::importChapters(text); }),
            ExportError::invalidFormat("XML parsing failed: document type declarations are not allowed"));
    }
    auto e = exportErrorOf([&] { PodloveXMLExporter::importChapters(undeclared); });
    // The rest of the message is the parser's own wording, so just the prefix is compared.
    EXPECT_EQ(e.payload().rfind("XML parsing failed: ", 0), 0u) << e.payload();
}

TEST(ChapterBadInput, DeepNestingIsBoundedOrHarmless) {
    const std::size_t depth = 200000;
    // The brackets balance, so depth is the one thing that can stop the parser. The root here is
    // an array, which would otherwise be refused with "Expected a JSON object at root level.";
    // getting the nesting error instead shows that the limit acts during parsing, before the shape
    // is looked at.
    std::string json = std::string(depth, '[') + std::string(depth, ']');
    std::string inObject = "{\"chapters\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    for (ExportFormat f : {ExportFormat::podloveJSON, ExportFormat::podcastNamespace})
        for (const std::string& text : {json, inObject}) {
            auto e = exportErrorOf([&] { ChapterExporter::importChapters(text, f); });
            EXPECT_EQ(e, ExportError::invalidFormat("Invalid JSON: nesting deeper than 64 levels"));
        }
    // The XML reader has no such limit. It must get through 200000 open elements without running
    // out of stack and still find the one chapter at the bottom.
    std::string xml;
    for (std::size_t i = 0; i < depth; ++i)
        xml += "<a>";
    xml += "<chapter start=\"00:01\" title=\"deep\"/>";
    for (std::size_t i = 0; i < depth; ++i)
        xml += "</a>";
    ChapterList list = PodloveXMLExporter::importChapters(xml);
    // ASSERT and not EXPECT, because list[0] below needs an element to exist.
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list[0].title(), "deep");
}

TEST(ChapterBadInput, TenMegabyteLines) {
    // 10 << 20 is 10485760 bytes.
    const std::string big(10 << 20, 'x');
    // A huge title is still a title.
    EXPECT_EQ(ChapterExporter::importChapters("00:00:01 " + big, ExportFormat::mp4chaps)[0].title().size(),
              big.size());
    EXPECT_EQ(ChapterExporter::importChapters("[CHAPTER]\nSTART=1\ntitle=" + big, ExportFormat::ffmetadata)[0]
                  .title()
                  .size(),
              big.size());
    // A TITLE followed by INDEX 01 is enough for a track; the sheet needs no FILE or TRACK line to
    // be read.
    EXPECT_EQ(
        ChapterExporter::importChapters("TITLE \"" + big + "\"\nINDEX 01 00:00:00", ExportFormat::cueSheet)[0]
            .title()
            .size(),
        big.size());
    EXPECT_EQ(
        ChapterExporter::importChapters("{\"chapters\": [{\"startTime\": 1, \"title\": \"" + big + "\"}]}",
                                        ExportFormat::podcastNamespace)[0]
            .title()
            .size(),
        big.size());
    EXPECT_EQ(ChapterExporter::importChapters("<c><chapter start=\"00:01\" title=\"" + big + "\"/></c>",
                                              ExportFormat::podloveXML)[0]
                  .title()
                  .size(),
              big.size());
    // A huge line that means nothing fails as any other bad line does.
    for (ExportFormat f : kReadable)
        readsOrFailsTyped(big, f);
    // The loop above accepts a result too. For mp4chaps the outcome is fixed: a text with no
    // usable line is an invalidFormat error, not an empty list.
    EXPECT_EQ(exportErrorOf([&] { ChapterExporter::importChapters(big, ExportFormat::mp4chaps); }).kind(),
              ExportError::Kind::invalidFormat);
}

TEST(ChapterBadInput, HugeNumbers) {
    // Values a reader can hold but no writer can: the writers refuse them instead of wrapping.
    ChapterList mp4chaps =
        ChapterExporter::importChapters("99999999999999999999:00 Far", ExportFormat::mp4chaps);
    // 9223372036854775807 is the largest signed 64-bit integer, so START still parses as a whole
    // number.
    ChapterList ffmeta = ChapterExporter::importChapters("[CHAPTER]\nSTART=9223372036854775807\ntitle=Far",
                                                         ExportFormat::ffmetadata);
    // 1e300 fits in a double, whose largest value is about 1.8e308, so the reader accepts it.
    ChapterList podcast = ChapterExporter::importChapters(
        "{\"chapters\": [{\"startTime\": 1e300, \"title\": \"Far\"}]}", ExportFormat::podcastNamespace);
    const ExportError outOfRange = ExportError::invalidData("Chapter time out of range");
    // Each list goes to each writer, not just to the one for the format it was read from, so the
    // range rule has to hold in all seven.
    for (const ChapterList* list : {&mp4chaps, &ffmeta, &podcast})
        for (ExportFormat f : kWritable)
            EXPECT_EQ(exportErrorOf([&] { ChapterExporter::exportText(*list, f); }), outOfRange)
                << toString(f);
    // Numbers the readers cannot hold are the readers' own errors.
    EXPECT_EQ(exportErrorOf([] {
                  // 1e400 is beyond the largest double, so it already fails while the JSON is
                  // parsed, and the text after the prefix is the parser's.
                  ChapterExporter::importChapters(
                      "{\"chapters\": [{\"startTime\": 1e400, \"title\": \"x\"}]}",
                      ExportFormat::podcastNamespace);
              })
                  .payload()
                  .rfind("Invalid JSON: ", 0),
              0u);
    EXPECT_EQ(exportErrorOf([] {
                  // The unreadable index does not raise an error of its own. It yields no track,
                  // and the sheet then fails for having none.
                  ChapterExporter::importChapters("INDEX 01 99999999999999999999:00:00",
                                                  ExportFormat::cueSheet);
              }),
              ExportError::invalidData("No valid tracks found in Cue Sheet input."));
    // 1e308 / 1e-300 would be 1e608, which overflows a double to infinity, and START gives 5 ×
    // infinity, still infinity. The reader takes this without an error.
    ChapterList timebase = ChapterExporter::importChapters(
        "[CHAPTER]\nTIMEBASE=1e308/1e-300\nSTART=5\nEND=0\n", ExportFormat::ffmetadata);
    EXPECT_TRUE(std::isinf(timebase[0].start().timeInterval()));
    EXPECT_EQ(timebase[0].end()->timeInterval(), 0); // 0 × infinity is not a number, which clamps to 0
}

// The limit is counted in milliseconds. 2^50 is 1125899906842624, so 1125899906842.623 s is the
// last start allowed. It prints as 312749974 hours (1125899906400 s) with 442.623 s left over,
// which is 7 minutes and 22.623 seconds.
TEST(ChapterBadInput, TimesNoFormatCanHoldAreRefused) {
    const ExportError outOfRange = ExportError::invalidData("Chapter time out of range");
    // Infinity and the largest double have no millisecond count at all, and 9.3e15 s is 9.3e18 ms,
    // more than a signed 64-bit integer holds (about 9.22e18). A range check made after the
    // conversion to an integer would be too late for these.
    const double inf = std::numeric_limits<double>::infinity();
    // 1.2e12 s is 1.2e15 ms: past the milliseconds that read back as they were written.
    for (double start : {inf, 1.2e12, 9.3e15, std::numeric_limits<double>::max()})
        for (ExportFormat f : kWritable)
            EXPECT_EQ(exportErrorOf([&] {
                          // The bad start is in the second chapter, behind a good one, so a writer
                          // that checks just the first chapter fails here.
                          ChapterExporter::exportText(chapters({{0, "ok"}, {start, "x"}}), f);
                      }),
                      outOfRange)
                << toString(f) << " " << start;
    // An end only matters where it is written.
    auto badEnd = chapters({{1, "x", inf}});
    // The start of 1 s is fine; the infinite end alone causes the refusal, because ffmetadata
    // writes an END for the chapter.
    EXPECT_EQ(exportErrorOf([&] { ChapterExporter::exportText(badEnd, ExportFormat::ffmetadata); }),
              outOfRange);
    EXPECT_NO_THROW(ChapterExporter::exportText(badEnd, ExportFormat::mp4chaps));
    // The largest start that still fits (2^50 ms less one) is written exactly.
    EXPECT_EQ(ChapterExporter::exportText(chapters({{1125899906842.623, "x"}}), ExportFormat::mp4chaps),
              "312749974:07:22.623 x\n");
}
