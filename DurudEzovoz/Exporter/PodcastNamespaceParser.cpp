/*
 * Maps chapters to JSON objects and back, leaving the document layout and the checks of its outer
 * shape to the shared JSON helpers. One entry without a numeric start or a string title fails the
 * whole import.
 */
#include "DurudEzovoz/Exporter/PodcastNamespaceParser.h"

#include "DurudEzovoz/Exporter/ChapterJSON.h"
#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"

namespace DurudEzovoz {

std::string PodcastNamespaceParser::exportText(const ChapterList& chapters) {
    std::vector<chapterjson::Members> objects;
    for (const Chapter& c : chapters) {
        chapterjson::Members m;
        // Members are written in the order added, so they are added in sorted key order.
        m.emplace_back("startTime", chapterjson::secondsLiteral(chaptertext::milliseconds(c.start())));
        m.emplace_back("title", chapterjson::stringLiteral(c.title()));
        // A chapter without a link gets no "url" member at all, not a null.
        if (c.url())
            m.emplace_back("url", chapterjson::stringLiteral(c.url()->absoluteString()));
        objects.push_back(std::move(m));
    }
    return chapterjson::document(objects, "1.2.0");
}

ChapterList PodcastNamespaceParser::parse(std::string_view text) {
    ChapterList list;
    for (const auto& entry : chapterjson::chapterEntries(text)) {
        auto start = entry.find("startTime");
        // Integers and decimals both pass, but a number inside a string, such as "12", is refused.
        if (start == entry.end() || !start->is_number())
            throw ExportError::invalidFormat("Missing or invalid 'startTime' in chapter entry.");
        auto title = entry.find("title");
        if (title == entry.end() || !title->is_string())
            throw ExportError::invalidFormat("Missing 'title' in chapter entry.");
        // No end is read, and a missing or unusable link leaves the chapter without one instead of
        // raising an error.
        list.append(Chapter(AudioTimestamp::seconds(start->get<double>()), title->get<std::string>(),
                            std::nullopt, chapterjson::link(entry, "url")));
    }
    return list;
}

} // namespace DurudEzovoz
