#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace DurudEzovoz {

// Texts are UTF-8. Model values compare texts under Unicode canonical equivalence, so a title
// stored decomposed equals the same title stored composed; the original bytes are what is written.
bool textEqual(std::string_view a, std::string_view b);
bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
inline bool textEqual(const std::string& a, const std::string& b) {
    return textEqual(std::string_view(a), std::string_view(b));
}
inline bool textEqual(const char* a, const char* b) {
    return textEqual(std::string_view(a), std::string_view(b));
}

// Strict UTF-8 check: no overlongs, surrogates or scalars above U+10FFFF.
bool isWellFormedUTF8(std::string_view s);
// Decodes well-formed UTF-8 into scalars; nullopt when ill-formed.
std::optional<std::u32string> decodeUTF8(std::string_view s);
void appendUTF8(std::string& out, char32_t scalar);

// Unordered maps keyed by text: canonically equal keys are one key.
bool textMapEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

} // namespace DurudEzovoz
