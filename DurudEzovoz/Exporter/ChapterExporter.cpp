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

ExportError lyricsFormat(ExportFormat format) {
    return ExportError::unsupportedFormat(std::string(toString(format)) +
                                          " is a lyrics format, not a chapter format");
}

} // namespace

std::string ChapterExporter::exportText(const ChapterList& chapters, ExportFormat format) {
    switch (format) {
    case ExportFormat::podloveJSON:
        return PodloveJSONExporter::exportText(chapters);
    case ExportFormat::podloveXML:
        return PodloveXMLExporter::exportText(chapters);
    case ExportFormat::mp4chaps:
        return MP4ChapsExporter::exportText(chapters);
    case ExportFormat::ffmetadata:
        return FFMetadataExporter::exportText(chapters);
    case ExportFormat::markdown:
        return MarkdownExporter::exportText(chapters);
    case ExportFormat::podcastNamespace:
        return PodcastNamespaceParser::exportText(chapters);
    case ExportFormat::cueSheet:
        return CueSheetExporter::exportText(chapters, std::nullopt, std::nullopt);
    case ExportFormat::lrc:
    case ExportFormat::ttml:
    case ExportFormat::webvtt:
    case ExportFormat::srt:
        break;
    }
    throw lyricsFormat(format);
}

ChapterList ChapterExporter::importChapters(std::string_view text, ExportFormat format) {
    switch (format) {
    case ExportFormat::podloveJSON:
        return PodloveJSONExporter::importChapters(text);
    case ExportFormat::podloveXML:
        return PodloveXMLExporter::importChapters(text);
    case ExportFormat::mp4chaps:
        return MP4ChapsExporter::importChapters(text);
    case ExportFormat::ffmetadata:
        return FFMetadataExporter::importChapters(text);
    case ExportFormat::markdown:
        throw ExportError::importNotSupported("markdown");
    case ExportFormat::podcastNamespace:
        return PodcastNamespaceParser::parse(text);
    case ExportFormat::cueSheet:
        return CueSheetExporter::parse(text);
    case ExportFormat::lrc:
    case ExportFormat::ttml:
    case ExportFormat::webvtt:
    case ExportFormat::srt:
        break;
    }
    throw lyricsFormat(format);
}

} // namespace DurudEzovoz
