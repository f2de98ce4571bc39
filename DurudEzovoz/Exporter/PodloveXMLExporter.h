#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// Podlove Simple Chapters 1.2 as XML: one <psc:chapter start title href/> per chapter. Only the
// start ("HH:MM:SS.mmm"), the title and the link are carried.
class PodloveXMLExporter {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold.
    static std::string exportText(const ChapterList& chapters);
    // Every element whose local name is "chapter", at any depth and under any prefix, in document
    // order. Raises ExportError: invalidData for text that is not UTF-8, invalidFormat for a chapter
    // element without start or title or with an unreadable start, and "XML parsing failed: …" for
    // text that is not well-formed or that declares a document type (entities come from there).
    static ChapterList importChapters(std::string_view text);

private:
    // & < > " ' as entities; tab, LF and CR as character references so that attribute value
    // normalisation keeps them; characters XML 1.0 cannot carry are dropped.
    static std::string escapeXML(std::string_view text);
};

} // namespace DurudEzovoz
