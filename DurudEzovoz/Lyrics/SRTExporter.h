#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// SubRip subtitles: numbered cues with "HH:MM:SS,mmm --> HH:MM:SS,mmm" timings.
class SRTExporter {
public:
    static std::string exportText(const std::vector<SynchronizedLyrics>& lyrics,
                                  std::optional<AudioTimestamp> audioDuration);
    // Throws ExportError::invalidData when no cue can be read.
    static SynchronizedLyrics parse(std::string_view text, std::string_view language);
};

} // namespace DurudEzovoz
