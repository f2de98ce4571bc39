#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

namespace KestruneSupport {

// Text helpers over ICU. Strings are UTF-8 throughout; invalid sequences are replaced by U+FFFD.
std::string toNFC(std::string_view s);
std::string toNFD(std::string_view s);
// True when the two texts are canonically equivalent (NFC-equal).
bool canonicallyEqual(std::string_view a, std::string_view b);
// Case folding plus removal of combining marks: "Éclair" -> "eclair".
std::string foldCaseAndDiacritics(std::string_view s);
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// Case-insensitive (full case folding) comparison for equality.
bool caseInsensitiveEqual(std::string_view a, std::string_view b);
// Extended grapheme clusters.
std::size_t graphemeCount(std::string_view s);
// Whether the text matches an ICU-syntax regular expression somewhere (find, not full match).
// Throws std::invalid_argument for a malformed pattern.
bool regexSearch(std::string_view pattern, std::string_view text, bool caseInsensitive = false);
// Replaces every match of an ICU regex.
std::string regexReplace(std::string_view pattern, std::string_view text, std::string_view replacement);
std::string trimmed(std::string_view s); // Unicode whitespace and newlines at both ends

bool isValidUTF8(std::string_view s);
std::string sanitizeUTF8(std::string_view s); // invalid sequences -> U+FFFD
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);
std::string fromLatin1(std::string_view bytes);
// Latin-1 encoding; characters outside Latin-1 become '?'.
std::string toLatin1(std::string_view utf8);
std::size_t utf16Length(std::string_view s);

// Trims the Unicode space separators (general category Zs) and the horizontal tab at both
// ends; line breaks stay.
std::string trimmedSpacesAndTabs(std::string_view s);
// The text split into extended grapheme clusters, in order.
std::vector<std::string> graphemeClusters(std::string_view s);
std::u32string toUTF32(std::string_view s);
// Both the Emoji and the Emoji_Presentation property (UTS #51).
bool hasEmojiPresentation(char32_t c);
// Runs an ICU transform ("Any-Latin", "NFD; [:Nonspacing Mark:] Remove; NFC"); nullopt when
// the transform cannot be built.
std::optional<std::string> transliterate(std::string_view transformID, std::string_view s);

// The text in double quotes with inner quotes and backslashes escaped, as error messages show a
// name or a path.
std::string quotedForMessage(std::string_view text);

} // namespace KestruneSupport
