#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DurudEzovoz::lyricstext {

// The text classes shared by the timed-lyrics readers. Texts are UTF-8.

// Splits at LF, VT, FF, CR, U+0085, U+2028 and U+2029, each a separator of its own
// (so CR LF yields an empty piece between its two characters) unless `crlfIsOneBreak`.
std::vector<std::string> splitLines(std::string_view text, bool crlfIsOneBreak = false);
// Byte length of the line-break character that starts at `i` (one of those above), 0 when none does.
std::size_t lineBreakLength(std::string_view text, std::size_t i);

// Trims tab and the Unicode space separators (Zs) at both ends.
std::string_view trimBlanks(std::string_view text);
// Trims blanks, line ends and the line/paragraph separators at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// An optional "+" or "-" followed by ASCII digits only, fitting a signed 64-bit integer.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);
// A C-locale decimal floating-point number (sign, digits, fraction, exponent), nothing else.
std::optional<double> parseDecimalDouble(std::string_view text);

// Removes every match of </?[a-zA-Z][^>]*>.
std::string stripHTMLTags(std::string_view text);

// Number of user-visible characters, counted as Unicode scalars (UTF-8 lead bytes).
std::size_t scalarCount(std::string_view text);

// Seconds to whole milliseconds, halves away from zero; nullopt when it does not fit 64 bits.
std::optional<std::int64_t> roundedMilliseconds(double seconds);

// a*b + c in 64-bit arithmetic; nullopt on overflow.
std::optional<std::int64_t> mulAdd(std::int64_t a, std::int64_t b, std::int64_t c);

} // namespace DurudEzovoz::lyricstext
