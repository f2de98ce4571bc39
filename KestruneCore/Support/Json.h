#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace KestruneCore {

using Json = nlohmann::json;
// Ordered keys for output whose key order matters.
using OrderedJson = nlohmann::ordered_json;

// Compact text of a JSON array of strings: ["a","b"] (the database's list form).
std::string compactJSONArray(const std::vector<std::string>& items);
// Parses a JSON array of strings; nullopt-like empty result with ok=false for bad input.
bool parseJSONStringArray(const std::string& text, std::vector<std::string>& out);

} // namespace KestruneCore
