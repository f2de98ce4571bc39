/*
 * Turns a chapter list into a JSON document and back, one chapter at a time in list order, leaving
 * quoting, document layout and parsing to chapterjson. An import throws at the first bad entry, so
 * a partial list is not returned.
 */
#include "DurudEzovoz/Exporter/PodloveJSONExporter.h"

#include "DurudEzovoz/Exporter/ChapterJSON.h"
#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"

namespace DurudEzovoz {

std::string PodloveJSONExporter::exportText(const ChapterList& chapters) {
    std::vector<chapterjson::Members> objects;
    for (const Chapter& c : chapters) {
        chapterjson::Members m;
        // A chapter without a link gets no href member at all, rather than an empty one.
        if (c.url())
            m.emplace_back("href", chapterjson::stringLiteral(c.url()->absoluteString()));
        m.emplace_back("start", chapterjson::stringLiteral(chaptertext::timeText(c.start())));
        m.emplace_back("title", chapterjson::stringLiteral(c.title()));
        objects.push_back(std::move(m));
    }
    return chapterjson::document(objects, "1.2");
}

ChapterList PodloveJSONExporter::importChapters(std::string_view text) {
    ChapterList list;
    for (const auto& entry : chapterjson::chapterEntries(text)) {
        auto start = entry.find("start");
        // A value of another type counts as missing: a numeric start such as 12 raises the same
        // error as no start.
        if (start == entry.end() || !start->is_string())
            throw ExportError::invalidFormat("Missing 'start' in chapter entry.");
        auto title = entry.find("title");
        if (title == entry.end() || !title->is_string())
            throw ExportError::invalidFormat("Missing 'title' in chapter entry.");
        AudioTimestamp at = AudioTimestamp::parse(start->get_ref<const std::string&>());
        list.append(Chapter(at, title->get<std::string>(), std::nullopt, chapterjson::link(entry, "href")));
    }
    return list;
}

} // namespace DurudEzovoz
