#pragma once

#include <string>
#include <string_view>

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// Line-timed LRC lyrics ("[mm:ss.xx]text").
class LRCParser {
public:
    // Throws ExportError::invalidData when no timed line is found.
    static SynchronizedLyrics parse(std::string_view text, std::string_view language);
    static std::string exportText(const SynchronizedLyrics& lyrics);
};

} // namespace DurudEzovoz
