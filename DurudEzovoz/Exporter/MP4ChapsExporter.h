#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// mp4chaps text: one line per chapter, "HH:MM:SS.mmm" start, a blank, the title. Ends are not
// carried; a line break inside a title is written as a blank so the title keeps its line.
class MP4ChapsExporter {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold.
    static std::string exportText(const ChapterList& chapters);
    // Raises ExportError::invalidFormat for a line without a blank or title, and the timestamp
    // parser's AudioTimestampError unchanged.
    static ChapterList importChapters(std::string_view text);
};

} // namespace DurudEzovoz
