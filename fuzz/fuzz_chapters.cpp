// Feeds arbitrary text to every chapter reader. What a reader accepts must render in every chapter
// format (or be refused as a time no format can hold), and where the format carries everything its
// reader gave, read back to the same chapters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"

using namespace DurudEzovoz;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void roundTrip(const ChapterList& list, ExportFormat format, bool titlesAndLinksExact) {
    std::string text;
    try {
        text = ChapterExporter::exportText(list, format);
    } catch (const ExportError& e) {
        check(e.kind() == ExportError::Kind::invalidData);
        return;
    }
    ChapterList back = ChapterExporter::importChapters(text, format);
    check(back.count() == list.count());
    for (std::size_t i = 0; titlesAndLinksExact && i < list.count(); ++i) {
        check(back[i].title() == list[i].title());
        check(back[i].url() == list[i].url());
        check(back[i].start().roundedMilliseconds() == list[i].start().roundedMilliseconds());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (ExportFormat format :
         {ExportFormat::podloveJSON, ExportFormat::podloveXML, ExportFormat::mp4chaps,
          ExportFormat::ffmetadata, ExportFormat::podcastNamespace, ExportFormat::cueSheet}) {
        ChapterList list;
        try {
            list = ChapterExporter::importChapters(text, format);
        } catch (const ExportError&) {
            continue;
        } catch (const AudioTimestampError&) {
            continue;
        }
        for (ExportFormat out : allExportFormats()) {
            try {
                (void)ChapterExporter::exportText(list, out);
            } catch (const ExportError& e) {
                check(e.kind() == ExportError::Kind::invalidData ||
                      e.kind() == ExportError::Kind::unsupportedFormat);
            }
        }
        roundTrip(list, format, format != ExportFormat::cueSheet);
    }
    return 0;
}
