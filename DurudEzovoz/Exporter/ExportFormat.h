#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace DurudEzovoz {

// The chapter and lyrics text formats, by their stable identifiers. Two formats share the
// extension "json", so an extension does not name a format.
enum class ExportFormat {
    podloveJSON,
    podloveXML,
    mp4chaps,
    ffmetadata,
    markdown,
    lrc,
    ttml,
    podcastNamespace,
    webvtt,
    srt,
    cueSheet
};

std::string_view toString(ExportFormat format); // the identifier, equal to the case name
std::optional<ExportFormat> exportFormatFromString(std::string_view raw); // exact, case-sensitive
const std::vector<ExportFormat>& allExportFormats();                      // declaration order
std::string_view fileExtension(ExportFormat format);                      // without the dot
// Whether some reader of the codec can read the format back (Markdown alone cannot); the chapter
// dispatcher still refuses the lyrics formats.
bool supportsImport(ExportFormat format);

} // namespace DurudEzovoz
