#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Exporter/ExportFormat.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// The one way into the chapter text formats. The timed-lyrics formats (lrc, ttml, webvtt, srt) are
// refused in both directions and Markdown cannot be read; every other error is the format's own,
// passed on unchanged (the mp4chaps and Podlove JSON readers' AudioTimestampError included).
class ChapterExporter {
public:
    // A cue sheet made here has no disc title or performer and names its file "audio.mp3".
    static std::string exportText(const ChapterList& chapters, ExportFormat format);
    static ChapterList importChapters(std::string_view text, ExportFormat format);
};

} // namespace DurudEzovoz
