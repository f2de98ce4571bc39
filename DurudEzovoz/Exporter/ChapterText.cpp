/*
 * Holds the checks and line handling that the chapter writers and readers call before their own
 * rules. Writers pass times and titles through it; readers pass their whole input.
 */
#include "DurudEzovoz/Exporter/ChapterText.h"

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz::chaptertext {

std::int64_t milliseconds(AudioTimestamp time) {
    auto ms = lyricstext::roundedMilliseconds(time.timeInterval());
    if (!ms || *ms >= kMaxMilliseconds)
        throw ExportError::invalidData("Chapter time out of range");
    return *ms;
}

std::string timeText(AudioTimestamp time) {
    // Called for its range check alone; the count is dropped and the text comes from the timestamp
    // itself.
    milliseconds(time);
    return time.description();
}

void requireUTF8(std::string_view text) {
    if (!isWellFormedUTF8(text))
        throw ExportError::invalidData("Failed to decode string as UTF-8.");
}

std::string blankLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = lyricstext::lineBreakLength(text, i);
        if (n == 0) {
            out += text[i++];
            continue;
        }
        // The LF after a CR is skipped with it, so "a\r\nb" becomes "a b" with one blank.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++n;
        out += ' ';
        i += n;
    }
    return out;
}

// A line of blanks becomes an empty string and stays in the result, so callers must skip empty
// lines themselves.
std::vector<std::string> trimmedLines(std::string_view text) {
    std::vector<std::string> lines = lyricstext::splitLines(text);
    for (auto& line : lines)
        line = std::string(lyricstext::trimBlanks(line));
    return lines;
}

} // namespace DurudEzovoz::chaptertext
