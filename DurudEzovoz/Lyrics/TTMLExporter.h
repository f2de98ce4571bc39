#pragma once

#include <optional>
#include <string>

#include "DurudEzovoz/Lyrics/TTMLDocument.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// Writes TTML text: a whole document (the form stored in MP4 lyrics items) or one lyrics set.
class TTMLExporter {
public:
    static std::string exportDocument(const TTMLDocument& document);
    static std::string exportText(const SynchronizedLyrics& lyrics,
                                  std::optional<AudioTimestamp> audioDuration,
                                  std::optional<std::string> title);

    // & < > " escaped; characters XML 1.0 cannot carry (and malformed UTF-8) dropped.
    static std::string xmlEscaped(std::string_view text);
};

} // namespace DurudEzovoz
