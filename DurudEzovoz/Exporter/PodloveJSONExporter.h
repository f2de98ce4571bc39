#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// Podlove Simple Chapters 1.2 as JSON: {"chapters": [{"href", "start", "title"}], "version": "1.2"}.
// Only the start ("HH:MM:SS.mmm"), the title and the link are carried.
class PodloveJSONExporter {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold and for a title
    // or link that is not UTF-8.
    static std::string exportText(const ChapterList& chapters);
    // Raises ExportError (see chapterjson::chapterEntries and the per-entry messages) and the
    // timestamp parser's AudioTimestampError unchanged.
    static ChapterList importChapters(std::string_view text);
};

} // namespace DurudEzovoz
