#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace KestruneCore {

// The tags a file holds now, as a tag reader found them. All absent (and no custom fields)
// stands for a file whose tags are unknown, e.g. because reading them failed.
struct ReadTags {
    std::optional<std::string> title{};
    std::optional<std::string> artist{};
    std::optional<std::string> album{};
    std::optional<std::int64_t> year{};
    std::optional<std::string> genre{};
    std::optional<double> bpm{};
    std::optional<std::string> camelotKey{};
    std::optional<std::string> musicalKey{};
    // The other text fields the reader collected, by key.
    std::map<std::string, std::string> customFields{};

    bool operator==(const ReadTags&) const = default;
};

} // namespace KestruneCore
