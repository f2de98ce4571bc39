#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Model/SynchronizedLyrics.h"

namespace DurudEzovoz {

// Line-timed LRC lyrics ("[mm:ss.xx]text").
class LRCParser {
public:
    // Throws ExportError::invalidData when no timed line is found.
    static SynchronizedLyrics parse(std::string_view text, std::string_view language);
    // `headerLines` ("[ar:Artist]", "[ti:Title]" ...) go first, as they stand.
    static std::string exportText(const SynchronizedLyrics& lyrics,
                                  const std::vector<std::string>& headerLines = {});
    // The header lines of an LRC text: bracketed "key:value" lines that carry no time, except the
    // language line, which exportText writes from the lyrics' own language.
    static std::vector<std::string> headerLines(std::string_view text);
};

} // namespace DurudEzovoz
