#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// The chapter sections of FFmpeg's FFMETADATA1 text. Every section has START and END, as FFmpeg
// requires. Titles are escaped the way FFmpeg reads them back: a backslash before "\", "=", ";", "#"
// and every line-break character. The reader takes escapes before it splits lines, so an escaped line
// break stays inside its title.
class FFMetadataExporter {
public:
    // Raises ExportError::invalidData for a start or end no millisecond count can hold.
    static std::string exportText(const ChapterList& chapters);
    // Raises ExportError::invalidFormat "Missing START in chapter section." for a section without a
    // readable START line.
    static ChapterList importChapters(std::string_view text);

private:
    struct ChapterState {
        std::optional<std::int64_t> start;
        std::optional<std::int64_t> end;
        std::optional<std::string> title;
        double timebaseFactor = 0.001; // seconds per timebase unit
    };
    static void parseChapterLine(std::string_view line, ChapterState& state);
    static double parseTimebase(std::string_view value);
    static std::string escapeFFMetadata(std::string_view text);
    static std::string unescapeFFMetadata(std::string_view text);
    static Chapter makeChapter(const ChapterState& state);
};

} // namespace DurudEzovoz
