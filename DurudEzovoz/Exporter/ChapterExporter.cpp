/*
 * Turns chapters into text and back by looking the format up in one table of function pointers.
 * Both entry points go through the same lookup, which throws for a format without a row, so
 * supporting another chapter format means adding its row.
 */
#include "DurudEzovoz/Exporter/ChapterExporter.h"

#include "DurudEzovoz/Exporter/CueSheetExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Exporter/FFMetadataExporter.h"
#include "DurudEzovoz/Exporter/MP4ChapsExporter.h"
#include "DurudEzovoz/Exporter/MarkdownExporter.h"
#include "DurudEzovoz/Exporter/PodcastNamespaceParser.h"
#include "DurudEzovoz/Exporter/PodloveJSONExporter.h"
#include "DurudEzovoz/Exporter/PodloveXMLExporter.h"

namespace DurudEzovoz {

namespace {

// The cue sheet exporter takes two further optional arguments, so its own address does not fit the
// write column; this adapter passes none for both.
std::string cueSheetText(const ChapterList& chapters) {
    return CueSheetExporter::exportText(chapters, std::nullopt, std::nullopt);
}

// One row per chapter format, its writer and its reader (Markdown has none); the lyrics formats
// have no row.
struct Codec {
    ExportFormat format;
    std::string (*write)(const ChapterList&);
    // Null for a format that can only be exported. The write pointer is called unchecked, so each
    // row must set it.
    ChapterList (*read)(std::string_view);
};

constexpr Codec kCodecs[] = {
    {ExportFormat::podloveJSON, &PodloveJSONExporter::exportText, &PodloveJSONExporter::importChapters},
    {ExportFormat::podloveXML, &PodloveXMLExporter::exportText, &PodloveXMLExporter::importChapters},
    {ExportFormat::mp4chaps, &MP4ChapsExporter::exportText, &MP4ChapsExporter::importChapters},
    {ExportFormat::ffmetadata, &FFMetadataExporter::exportText, &FFMetadataExporter::importChapters},
    {ExportFormat::markdown, &MarkdownExporter::exportText, nullptr},
    {ExportFormat::podcastNamespace, &PodcastNamespaceParser::exportText, &PodcastNamespaceParser::parse},
    {ExportFormat::cueSheet, &cueSheetText, &CueSheetExporter::parse},
};

// The reference points into the static table, so it stays valid after the call.
const Codec& codec(ExportFormat format) {
    for (const Codec& c : kCodecs)
        if (c.format == format)
            return c;
    throw ExportError::unsupportedFormat(std::string(toString(format)) +
                                         " is a lyrics format, not a chapter format");
}

} // namespace

std::string ChapterExporter::exportText(const ChapterList& chapters, ExportFormat format) {
    return codec(format).write(chapters);
}

ChapterList ChapterExporter::importChapters(std::string_view text, ExportFormat format) {
    const Codec& c = codec(format);
    // Markdown ends here, since calling its null pointer would be undefined behaviour; a lyrics
    // format has already thrown in codec().
    if (!c.read)
        throw ExportError::importNotSupported(std::string(toString(format)));
    return c.read(text);
}

} // namespace DurudEzovoz
