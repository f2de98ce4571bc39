#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DurudEzovoz/Model/URL.h"

// What the two JSON chapter formats share: the pretty-printed document they write and the checks of
// the document they read.
namespace DurudEzovoz::chapterjson {

// One chapter object: keys in the order written (sorted) and each value as JSON text.
using Members = std::vector<std::pair<std::string_view, std::string>>;

// A JSON string literal; raises ExportError::invalidData "Failed to encode JSON as UTF-8." for text
// that is not UTF-8. Slashes stay plain.
std::string stringLiteral(std::string_view text);
// The exact decimal of a millisecond count in seconds: an integer on whole seconds ("90"), else the
// millisecond digits without trailing zeros ("12.5", "0.001", "3661.123").
std::string secondsLiteral(std::int64_t milliseconds);

// {"chapters": [...], "version": <version>}, pretty-printed with two-space indents.
std::string document(const std::vector<Members>& chapters, std::string_view version);

// The elements of the top-level object's "chapters" array, each an object. Raises ExportError:
// invalidData for text that is not UTF-8; invalidFormat "Invalid JSON: …" for text that is not JSON
// or whose top level is a scalar, "Expected a JSON object at root level." for an array, and
// "Missing or invalid 'chapters' array." when the array or one of its objects is missing.
std::vector<nlohmann::json> chapterEntries(std::string_view text);

// A chapter link from an optional member: only a string that parses as a URL reference gives one.
std::optional<URL> link(const nlohmann::json& object, const char* key);

} // namespace DurudEzovoz::chapterjson
