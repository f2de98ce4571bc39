#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KestruneCore {

// Name keys "artist|title": lower-case ASCII, with accents, case, punctuation, brackets,
// spacing and featured-artist credits folded away, so that spellings of one song meet.
struct NameKeyNormalizer {
    // nullopt when either text is absent or empty (a text of blanks is not empty).
    static std::optional<std::string> key(const std::optional<std::string>& artist,
                                          const std::optional<std::string>& title);
    // One half of a key; may be empty.
    static std::string normalize(std::string_view text);
};

} // namespace KestruneCore
