#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/AudioTimestamp.h"

// What the chapter text formats share: the millisecond count they write, and the line rules of
// the line-oriented formats (the splitting and trimming rules are the lyrics readers' own).
namespace DurudEzovoz::chaptertext {

// The start or end as whole milliseconds (halves away from zero). A time whose milliseconds would
// not read back as written (not finite, or kMaxMilliseconds or more) raises ExportError::invalidData
// "Chapter time out of range".
// Times are seconds in a double: a count of milliseconds written and read again passes through
// three roundings, which keep it whole only below 2^50 ms (some 35,000 years).
inline constexpr std::int64_t kMaxMilliseconds = std::int64_t{1} << 50;
std::int64_t milliseconds(AudioTimestamp time);
// "HH:MM:SS.mmm" of a checked time.
std::string timeText(AudioTimestamp time);

// Readers take UTF-8 text only: anything else raises ExportError::invalidData "Failed to decode
// string as UTF-8.".
void requireUTF8(std::string_view text);

// Every line break (LF, VT, FF, CR, U+0085, U+2028, U+2029; CR LF counts once) becomes one blank, so
// that a title stays on the one line a line-oriented format gives it.
std::string blankLineBreaks(std::string_view text);

// Splits at every line break and trims each line of tabs and Unicode space separators.
std::vector<std::string> trimmedLines(std::string_view text);

} // namespace DurudEzovoz::chaptertext
