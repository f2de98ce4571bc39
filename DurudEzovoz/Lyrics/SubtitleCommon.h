#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "DurudEzovoz/Model/SynchronizedLyrics.h"

// What the SubRip and WebVTT readers and writers share.
namespace DurudEzovoz::subtitle {

// All lines of all sets, set after set, then a stable sort by time.
std::vector<LyricLine> gatherSorted(const std::vector<SynchronizedLyrics>& lyrics);

std::vector<std::string_view> splitDroppingEmpty(std::string_view s, char sep);
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep);

// "SS.fff" after hours and minutes; the fraction scales by its length (1: ×100, 2: ×10, else ×1).
std::optional<AudioTimestamp> secondsAndMillis(std::int64_t hours, std::int64_t minutes,
                                               std::string_view rest);

// Cue text from `from` up to the next blank line: trimmed, tags stripped; (joined text, line count, next
// index).
std::tuple<std::string, std::size_t, std::size_t> collectText(const std::vector<std::string>& lines,
                                                              std::size_t from);

bool isNumericDigit(char32_t cp);

} // namespace DurudEzovoz::subtitle
