/*
 * Writes and reads chapters as one line each, a start and a title parted by a blank. One bad line
 * makes the whole import fail, while empty lines are skipped.
 */
#include "DurudEzovoz/Exporter/MP4ChapsExporter.h"

#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Lyrics/LyricsText.h"

namespace DurudEzovoz {

std::string MP4ChapsExporter::exportText(const ChapterList& chapters) {
    std::string out;
    for (const Chapter& c : chapters)
        out += chaptertext::timeText(c.start()) + " " + chaptertext::blankLineBreaks(c.title()) + "\n";
    return out.empty() ? "\n" : out;
}

ChapterList MP4ChapsExporter::importChapters(std::string_view text) {
    chaptertext::requireUTF8(text);
    ChapterList list;
    for (const std::string& line : chaptertext::trimmedLines(text)) {
        if (line.empty())
            continue;
        // The first blank ends the time, so later ones belong to the title. Lines arrive trimmed,
        // so a time followed by nothing but blanks fails here.
        auto space = line.find(' ');
        if (space == std::string::npos)
            throw ExportError::invalidFormat("Invalid line: \"" + line + "\".");
        // Trimmed again to drop extra blanks between time and title.
        std::string title(lyricstext::trimBlanks(std::string_view(line).substr(space + 1)));
        if (title.empty())
            throw ExportError::invalidFormat("Empty title in line: \"" + line + "\".");
        list.append(Chapter(AudioTimestamp::parse(line.substr(0, space)), std::move(title)));
    }
    return list;
}

} // namespace DurudEzovoz
