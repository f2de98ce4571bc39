/*
 * Renders chapters as a numbered Markdown list, or a single line break when there are none.
 */
#include "DurudEzovoz/Exporter/MarkdownExporter.h"

#include <fmt/format.h>

#include "DurudEzovoz/Exporter/ChapterText.h"

namespace DurudEzovoz {

std::string MarkdownExporter::exportText(const ChapterList& chapters) {
    std::string out;
    std::size_t n = 0;
    for (const Chapter& c : chapters) {
        // Only the range check matters here; the list shows the timestamp's own short form.
        chaptertext::milliseconds(c.start());
        out += fmt::format("{}. **{}** \u2014 {}\n", ++n, c.start().shortDescription(),
                           chaptertext::blankLineBreaks(c.title()));
    }
    return out.empty() ? "\n" : out;
}

} // namespace DurudEzovoz
