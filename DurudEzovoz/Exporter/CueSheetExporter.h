#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// A cue sheet with one audio track per chapter: its title and its start as "MM:SS:FF" (75 frames a
// second). Double quotes in quoted values become apostrophes and line breaks become blanks, so
// that every value stays inside its quotes on its line.
class CueSheetExporter {
public:
    // Raises ExportError::invalidData for a start no millisecond count can hold.
    static std::string exportText(const ChapterList& chapters, const std::optional<AudioMetadata>& metadata,
                                  const std::optional<std::string>& audioFilename);
    // The tracks' INDEX 01 lines; raises ExportError::invalidData when none gives a chapter.
    static ChapterList parse(std::string_view text);

private:
    static std::string formatCueTimestamp(AudioTimestamp time);
    static std::optional<AudioTimestamp> parseCueTimestamp(std::string_view text);
};

} // namespace DurudEzovoz
