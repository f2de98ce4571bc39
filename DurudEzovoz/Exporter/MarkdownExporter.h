#pragma once

#include <string>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// A numbered Markdown list, "n. **start** — title", for reading only: there is no reader. Line
// breaks inside a title become blanks so that every chapter stays one list item.
class MarkdownExporter {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold.
    static std::string exportText(const ChapterList& chapters);
};

} // namespace DurudEzovoz
