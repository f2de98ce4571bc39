#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Models/Track.h"

namespace KestruneCore {

// A file name template as the user typed it, e.g. "{artist} - {title} - {bpm}". Tag placeholders
// read the tags in the file (ReadTags, or the library's for a file whose tags are not read);
// bpm, key, camelot and grade read the track's analysis.
struct FilenameTemplate {
    std::string raw;

    // The template with every known placeholder replaced; unknown names, empty braces and
    // unclosed braces stay as written. Not sanitised: pass the result to FilenameSanitizer.
    std::string render(const Track& track, const ReadTags& tags) const;

    // The value of one placeholder; nullopt for a name it does not know.
    static std::optional<std::string> resolve(std::string_view placeholder, const Track& track,
                                              const ReadTags& tags);
    // The file name without its last extension (a name whose only dot starts it is kept whole).
    static std::string filenameStem(const std::filesystem::path& url);
    // The tags the scan stored for the track, for a file whose own tags are not read (formats
    // without a tag writer, or a read that failed).
    static ReadTags libraryTags(const Track& track);

    bool operator==(const FilenameTemplate&) const = default;
};

struct FilenameTemplatePreset {
    const char* name;
    const char* templateText;
};

namespace FilenameTemplatePresets {
inline constexpr std::array<FilenameTemplatePreset, 5> all = {{
    {"Title only", "{title}"},
    {"Artist + Title", "{artist} - {title}"},
    {"Title + BPM + Key", "{title} - {bpm} - {camelot}"},
    {"Artist + Title + BPM", "{artist} - {title} - {bpm}"},
    {"Artist + Title + BPM + Key", "{artist} - {title} - {bpm} - {camelot}"},
}};
inline constexpr std::array<const char*, 11> availablePlaceholders = {
    "title", "artist", "album", "year", "genre", "bpm", "bpm.1", "camelot", "key", "grade", "originalname"};
} // namespace FilenameTemplatePresets

// Turns any text into a file name that FAT and exFAT sticks accept as well: NFC, control and
// the nine characters / : \ ? * " < > | become "-", whitespace runs collapse, hyphen runs merge,
// leading and trailing blanks, dots and "- " / " -" pairs go, and a name longer than maxBytes
// UTF-8 bytes is shortened in the middle with "…", never splitting a character. Bytes that are
// not UTF-8 (an old name's, for {originalname}) are kept as they are.
namespace FilenameSanitizer {
inline constexpr std::size_t maxBytes = 200;
std::string sanitize(std::string_view text);
// Head, "…", tail: at most `limit` bytes, the tail at most a third of them.
std::string truncateMidString(std::string_view text, std::size_t limit);
} // namespace FilenameSanitizer

} // namespace KestruneCore
