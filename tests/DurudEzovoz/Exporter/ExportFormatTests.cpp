/*
 * Fixes the names, file extensions and import flags of the formats, the messages and equality of
 * ExportError, and which formats ChapterExporter accepts in each direction. The names matter
 * beyond lookup, because the refusal messages are built from them. The last test sends one list
 * through exportText and back through importChapters, and its table states what each format loses
 * on the way.
 */
#include <gtest/gtest.h>

#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Exporter/ExportFormat.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;
using ChapterTest::exportErrorOf;

TEST(ExportFormat, IdentifiersExtensionsAndImportFlagsInDeclarationOrder) {
    struct Row {
        ExportFormat format;
        const char* raw;
        const char* extension;
        bool importable;
    };
    // The rows stand in the order allExportFormats() must return, because the loop compares the
    // two by index. A new format needs its row at the same position as in that list.
    const Row rows[] = {
        {ExportFormat::podloveJSON, "podloveJSON", "json", true},
        {ExportFormat::podloveXML, "podloveXML", "xml", true},
        {ExportFormat::mp4chaps, "mp4chaps", "txt", true},
        {ExportFormat::ffmetadata, "ffmetadata", "ini", true},
        {ExportFormat::markdown, "markdown", "md", false},
        {ExportFormat::lrc, "lrc", "lrc", true},
        {ExportFormat::ttml, "ttml", "ttml", true},
        {ExportFormat::podcastNamespace, "podcastNamespace", "json", true},
        {ExportFormat::webvtt, "webvtt", "vtt", true},
        {ExportFormat::srt, "srt", "srt", true},
        {ExportFormat::cueSheet, "cueSheet", "cue", true},
    };
    // This must stop the test on a mismatch, since the loop indexes allExportFormats() by row
    // number.
    ASSERT_EQ(allExportFormats().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(allExportFormats()[i], r.format) << r.raw;
        EXPECT_EQ(toString(r.format), r.raw);
        EXPECT_EQ(exportFormatFromString(r.raw), r.format);
        EXPECT_EQ(fileExtension(r.format), r.extension) << r.raw;
        EXPECT_EQ(supportsImport(r.format), r.importable) << r.raw;
    }
    // The lookup wants the exact name: other case, a file extension, empty text and a trailing
    // space all find nothing. "json" could not name a single format anyway, as two of them use
    // that extension.
    for (const char* raw : {"CueSheet", "cue", "json", "", "markdown "})
        EXPECT_FALSE(exportFormatFromString(raw)) << raw;
}

TEST(ExportError, DescriptionsAndEquality) {
    EXPECT_STREQ(ExportError::importNotSupported("markdown").what(),
                 "Import is not supported for markdown format.");
    // The message adds its own full stop after the payload, so a payload that already ends in one
    // shows two.
    EXPECT_STREQ(ExportError::invalidData("No valid tracks found in Cue Sheet input.").what(),
                 "Invalid data: No valid tracks found in Cue Sheet input..");
    EXPECT_STREQ(ExportError::invalidFormat("x").what(), "Invalid format: x.");
    EXPECT_STREQ(ExportError::ioError("x").what(), "I/O error: x.");
    EXPECT_STREQ(ExportError::unsupportedFormat("x").what(), "Unsupported format: x.");
    // The same payload is not enough for equality; the kind must match as well.
    EXPECT_FALSE(ExportError::invalidData("x") == ExportError::invalidFormat("x"));
    EXPECT_TRUE(ExportError::invalidFormat("x") == ExportError::invalidFormat("x"));
}

TEST(ChapterExporter, RefusesTheLyricsFormatsBothWaysAndMarkdownImport) {
    for (ExportFormat f : {ExportFormat::lrc, ExportFormat::ttml, ExportFormat::webvtt, ExportFormat::srt}) {
        std::string expected =
            "Unsupported format: " + std::string(toString(f)) + " is a lyrics format, not a chapter format.";
        // The list is empty, so the refusal can depend on nothing but the format.
        auto out = exportErrorOf([&] { ChapterExporter::exportText(ChapterList(), f); });
        EXPECT_EQ(out.kind(), ExportError::Kind::unsupportedFormat);
        EXPECT_EQ(out.what(), expected);
        // This line would be a valid mp4chaps chapter, and it is still refused with the same
        // message as the export.
        auto in = exportErrorOf([&] { ChapterExporter::importChapters("00:00:00.000 Intro\n", f); });
        EXPECT_EQ(in.what(), expected);
    }
    // Neither the empty text nor a line as the markdown writer produces it changes the answer: the
    // format is refused whatever the text holds.
    for (const char* text : {"", "1. **00:00:00** \u2014 Intro\n"}) {
        auto e = exportErrorOf([&] { ChapterExporter::importChapters(text, ExportFormat::markdown); });
        EXPECT_EQ(e, ExportError::importNotSupported("markdown"));
        EXPECT_STREQ(e.what(), "Import is not supported for markdown format.");
    }
}

TEST(ChapterExporter, EveryChapterFormatWritesAndTheReadableOnesReadBack) {
    // The first chapter has just an end and the second just a link and a quoted title, so each
    // kind of loss shows up in one known place.
    auto list =
        chapters({{0, "Intro", 12.5}, {12.5, "Main \"Part\"", std::nullopt, "https://example.org/a"}});
    // The fraction is left out when it is zero and has three digits otherwise. Neither the end nor
    // the link is written.
    EXPECT_EQ(ChapterExporter::exportText(list, ExportFormat::markdown),
              "1. **00:00:00** \u2014 Intro\n2. **00:00:12.500** \u2014 Main \"Part\"\n");
    // The FILE line is 21 characters long, counting its line break.
    EXPECT_EQ(ChapterExporter::exportText(list, ExportFormat::cueSheet).substr(0, 21),
              "FILE \"audio.mp3\" MP3\n");

    struct Row {
        ExportFormat format;
        // The cue sheet delimits titles with double quotes, so those inside a title come back as
        // single ones.
        const char* secondTitle;
        double secondStart;
        // Whether the first chapter's end and the second chapter's link survive the round trip:
        // just ffmetadata keeps ends, and just the Podlove and podcast formats keep links.
        bool ends;
        bool links;
    };
    // A cue sheet counts in frames of 1/75 s: 0.5 s is 37.5 frames, written as 38.
    for (const Row& r : {Row{ExportFormat::mp4chaps, "Main \"Part\"", 12.5, false, false},
                         Row{ExportFormat::ffmetadata, "Main \"Part\"", 12.5, true, false},
                         Row{ExportFormat::cueSheet, "Main 'Part'", 12 + 38.0 / 75, false, false},
                         Row{ExportFormat::podloveXML, "Main \"Part\"", 12.5, false, true},
                         Row{ExportFormat::podloveJSON, "Main \"Part\"", 12.5, false, true},
                         Row{ExportFormat::podcastNamespace, "Main \"Part\"", 12.5, false, true}}) {
        SCOPED_TRACE(std::string(toString(r.format)));
        ChapterList back =
            ChapterExporter::importChapters(ChapterExporter::exportText(list, r.format), r.format);
        // The checks below index both chapters, so a wrong count has to stop this test here.
        ASSERT_EQ(back.count(), 2u);
        EXPECT_EQ(back[0].title(), "Intro");
        EXPECT_EQ(back[1].title(), r.secondTitle);
        EXPECT_DOUBLE_EQ(back[1].start().timeInterval(), r.secondStart);
        EXPECT_EQ(back[0].end().has_value(), r.ends);
        EXPECT_EQ(back[1].url().has_value(), r.links);
        EXPECT_FALSE(back[0].artwork());
    }
}
