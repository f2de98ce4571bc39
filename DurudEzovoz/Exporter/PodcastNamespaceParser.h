#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// The podcast namespace's JSON chapters, version 1.2.0: {"chapters": [{"startTime", "title",
// "url"}], "version": "1.2.0"}. The start is a number of seconds written as its exact millisecond
// decimal (90, 12.5, 3661.123); only the start, the title and the link are carried.
class PodcastNamespaceParser {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold and for a title
    // or link that is not UTF-8.
    static std::string exportText(const ChapterList& chapters);
    // Raises ExportError (see chapterjson::chapterEntries and the per-entry messages).
    static ChapterList parse(std::string_view text);
};

} // namespace DurudEzovoz
