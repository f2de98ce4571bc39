#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace KestruneSupport {

using Json = nlohmann::json;
// Ordered keys for output whose key order matters.
using OrderedJson = nlohmann::ordered_json;

// Compact text of a JSON array of strings: ["a","b"] (the database's list form).
std::string compactJSONArray(const std::vector<std::string>& items);

// The two list forms the library reads by the hundred thousand. Plain texts ("[1.5,2]", ["a","b"]
// in ASCII without escapes) are scanned directly; anything else goes through the JSON parser, so
// the result is the parser's. False, with `out` untouched, for text that is not such an array.
bool parseJSONStringArray(std::string_view text, std::vector<std::string>& out);
// Numbers must be finite.
bool parseJSONNumberArray(std::string_view text, std::vector<double>& out);

} // namespace KestruneSupport
