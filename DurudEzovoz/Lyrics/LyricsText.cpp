/*
 * Supplies the text scanning, number parsing and checked arithmetic that the lyrics code builds
 * on. The line splitter, the two trimmers and the scalar counter step through UTF-8 with the same
 * decoder, so they agree on where a character begins and how a malformed byte is treated. The
 * parsers and arithmetic helpers report unusable input or overflow as an empty optional instead of
 * throwing. The functions keep no shared state; the trimmers return views into the caller's text,
 * which has to outlive them.
 */
#include "DurudEzovoz/Lyrics/LyricsText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace DurudEzovoz::lyricstext {

namespace {

// Decodes one scalar at `i`; returns its length (1 for a malformed byte, which is then no class member).
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The high bits of the lead byte give the sequence length: 0xE3 shifted right by 4 is 0xE, so
    // three bytes. A stray continuation byte matches no pattern and gives 0.
    std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        // U+FFFD belongs to neither the blank nor the line-end class, so a bad byte is kept as
        // ordinary text, and a length of 1 keeps the callers' loops moving.
        cp = 0xFFFD;
        return 1;
    }
    char32_t v = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        // Appends six payload bits per continuation byte. For E3 80 80 the value goes 0x3, 0xC0,
        // 0x3000, which is the ideographic space.
        v = (v << 6) | (c & 0x3F);
    }
    cp = v;
    return len;
}

bool isLineEnd(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

template <typename Pred> std::string_view trimBy(std::string_view s, Pred pred) {
    // Forward scan to find the first and last scalars outside the class.
    std::size_t first = s.size(), lastEnd = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decodeAt(s, i, cp);
        if (!pred(cp)) {
            // The size of the text stands for "nothing kept so far", which is unambiguous because
            // i stays below it inside the loop.
            if (first == s.size())
                first = i;
            // Moves on with each kept scalar, so blanks between words survive. For " a b " first
            // is 1 and lastEnd is 4, which gives "a b".
            lastEnd = i + n;
        }
        i += n;
    }
    if (first == s.size())
        return {};
    return s.substr(first, lastEnd - first);
}

} // namespace

// Yields one piece more than there are breaks, so empty text gives one empty piece and a final
// newline gives a trailing empty piece. "a\r\nb" splits into "a", "", "b", or into "a", "b" when
// crlfIsOneBreak is set.
std::vector<std::string> splitLines(std::string_view text, bool crlfIsOneBreak) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decodeAt(text, i, cp);
        if (isLineEnd(cp)) {
            out.emplace_back(text.substr(start, i - start));
            // Only CR followed by LF is merged; LF followed by CR still counts as two breaks.
            if (crlfIsOneBreak && cp == 0x0D && i + 1 < text.size() && text[i + 1] == '\n')
                ++n;
            start = i + n;
        }
        i += n;
    }
    out.emplace_back(text.substr(start));
    return out;
}

// The index must lie inside the text, because the decoder reads the byte there without a bounds
// check.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
    char32_t cp;
    std::size_t n = decodeAt(text, i, cp);
    return isLineEnd(cp) ? n : 0;
}

std::string_view trimBlanks(std::string_view text) {
    return trimBy(text, isBlank);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trimBy(text, [](char32_t c) { return isBlank(c) || isLineEnd(c); });
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Leaves room for one more digit up to 9 before multiplying, so the unsigned value can't
        // wrap. Whatever this turns away is already far beyond the signed 64-bit range.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    }
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive one. The magnitude
        // 9223372036854775808 has no positive signed form to negate, so the minimum is returned
        // directly.
        if (magnitude > maxPositive + 1)
            return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseDecimalDouble(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string_view body = text;
    // std::from_chars accepts a leading minus but no plus, so one plus is removed first.
    if (body[0] == '+')
        body.remove_prefix(1);
    if (body.empty() || body[0] == '+')
        return std::nullopt;
    // Only plain decimal notation: no hexadecimal, infinity or not-a-number spellings.
    for (char c : body)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // The whole text has to be consumed: "1.5-2" passes the character check, but parsing stops
    // after "1.5" and the result is refused. Out-of-range values such as "1e999" fail through ec.
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string stripHTMLTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '/')
                ++j;
            // A letter must follow "<" or "</", so "<i>Hi</i> <3" becomes "Hi <3".
            if (j < text.size() &&
                ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
                std::size_t close = text.find('>', j + 1);
                // With no closing bracket anywhere after it, the "<" falls through and is copied
                // as plain text.
                if (close != std::string_view::npos) {
                    i = close + 1;
                    continue;
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// Combining marks count separately from their base letter, and a malformed byte counts as one.
std::size_t scalarCount(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decodeAt(text, i, cp);
        ++n;
    }
    return n;
}

std::optional<std::int64_t> roundedMilliseconds(double seconds) {
    double ms = std::round(seconds * 1000.0);
    // The limit sits just under 2^63, so the cast below stays defined. Infinity and not-a-number
    // are refused as well. As an example of rounding, 0.0625 s is 62.5 ms and becomes 63.
    if (!std::isfinite(ms) || ms >= 9.2e18 || ms <= -9.2e18)
        return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> mulAdd(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = 0, sum = 0;
    // The builtins report overflow where plain signed arithmetic would be undefined. An
    // overflowing product is refused even if adding c would bring the sum back into range.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum))
        return std::nullopt;
    return sum;
}

} // namespace DurudEzovoz::lyricstext
