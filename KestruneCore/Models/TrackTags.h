#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KestruneCore/Models/ModelCoding.h"

namespace KestruneCore {

// Descriptive tags of one file. Every field is optional: absent means "not found".
struct TrackTags {
    std::optional<std::string> title{};
    std::optional<std::string> artist{};
    std::optional<std::string> album{};
    std::optional<std::int64_t> year{};
    std::optional<std::string> genre{};
    std::optional<double> taggedBPM{};
    std::optional<std::string> taggedKey{};

    static const TrackTags& empty();
    // Presence, not content: a present empty title makes the record non-empty.
    bool isEmpty() const;

    // Texts compare by Unicode canonical equivalence, taggedBPM by IEEE equality.
    bool operator==(const TrackTags& other) const;
};

template <class J> void to_json(J& j, const TrackTags& t);
template <class J> void from_json(const J& j, TrackTags& t);

// Canonical-equivalence equality of two optional texts (absent equals only absent).
bool canonicallyEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b);

} // namespace KestruneCore
