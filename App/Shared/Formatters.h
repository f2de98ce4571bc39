#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Display texts of a track's technical values, shared by the table, the inspector and Settings.
// Every number goes through libfmt so that the process locale set by Qt never changes a text.
namespace Formatters {

// The one text of every missing value: an em dash alone.
inline constexpr const char* kMissing = "\u2014";

std::string duration(std::optional<double> seconds);
std::string sampleRate(std::optional<std::int64_t> hertz);
std::string bitrate(std::optional<std::int64_t> kbps);
std::string bitDepth(std::optional<std::int64_t> bits);
std::string fileSize(std::int64_t bytes);
// Integrated loudness: "-8.3 LUFS".
std::string loudness(std::optional<double> lufs);

// A count with its noun agreeing: "1 file", "3 files".
std::string counted(std::size_t n, const char* one, const char* many);

// A moment relative to now in short units: "3 days ago", "in 2 hr.", "now".
std::string relativeDate(double secondsFromNow);

} // namespace Formatters
