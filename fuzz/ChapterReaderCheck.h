#pragma once

// What every input to the chapter readers must satisfy; shared by the fuzz target and the test
// that replays its kept corpus. What a reader accepts must render in every chapter format (or be
// refused as a time no format can hold) and, except in the cue sheet's frame grid, read back to the
// same titles, links and starts.
#include <string>
#include <string_view>

#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "DurudEzovoz/Exporter/ExportError.h"

namespace ChapterFuzz {

// Empty when the input behaved; otherwise what went wrong.
inline std::string checkChapterReaders(std::string_view text) {
    using namespace DurudEzovoz;
    for (ExportFormat format :
         {ExportFormat::podloveJSON, ExportFormat::podloveXML, ExportFormat::mp4chaps,
          ExportFormat::ffmetadata, ExportFormat::podcastNamespace, ExportFormat::cueSheet}) {
        std::string name(toString(format));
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
                if (e.kind() != ExportError::Kind::invalidData &&
                    e.kind() != ExportError::Kind::unsupportedFormat)
                    return name + " list refused by " + std::string(toString(out)) + ": " + e.what();
            }
        }
        std::string again;
        try {
            again = ChapterExporter::exportText(list, format);
        } catch (const ExportError& e) {
            if (e.kind() != ExportError::Kind::invalidData)
                return name + " cannot write what it read: " + e.what();
            continue;
        }
        ChapterList back;
        try {
            back = ChapterExporter::importChapters(again, format);
        } catch (const std::exception& e) {
            return name + " cannot read what it wrote: " + e.what();
        }
        if (back.count() != list.count())
            return name + " read back another number of chapters";
        for (std::size_t i = 0; format != ExportFormat::cueSheet && i < list.count(); ++i)
            if (back[i].title() != list[i].title() || back[i].url() != list[i].url() ||
                back[i].start().roundedMilliseconds() != list[i].start().roundedMilliseconds())
                return name + " changed chapter " + std::to_string(i);
    }
    return {};
}

} // namespace ChapterFuzz
