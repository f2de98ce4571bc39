#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// WebVTT subtitles: a "WEBVTT" header, then cues with "HH:MM:SS.mmm --> HH:MM:SS.mmm" timings.
class WebVTTExporter {
public:
    static std::string exportText(const std::vector<SynchronizedLyrics>& lyrics,
                                  std::optional<AudioTimestamp> audioDuration);
    // Throws ExportError (invalidFormat for an empty input or a missing header, invalidData without cues).
    static SynchronizedLyrics parse(std::string_view text, std::string_view language);
};

} // namespace DurudEzovoz
