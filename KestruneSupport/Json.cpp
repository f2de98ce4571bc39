/*
 * Writes string arrays as JSON and reads string and number arrays back, trying a cheap scan before
 * the full parser. Both readers share scanArray, which handles brackets, commas and blanks while a
 * lambda consumes one element from the front of the remaining text. When the scan fails, the whole
 * text is parsed again from the start. Either way the elements gather in a local vector that
 * replaces the caller's only on success.
 */
#include "KestruneSupport/Json.h"

#include <charconv>
#include <cmath>

namespace KestruneSupport {

namespace {

void skipBlanks(std::string_view& text) {
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
}

// Scans "[" item ("," item)* "]" with `item` consuming one element; false on anything else.
template <typename Item> bool scanArray(std::string_view text, Item item) {
    skipBlanks(text);
    if (text.empty() || text.front() != '[')
        return false;
    text.remove_prefix(1);
    skipBlanks(text);
    // The empty array is settled here because the loop below demands an element after the bracket
    // and after each comma, so "[1,]" fails.
    if (!text.empty() && text.front() == ']') {
        text.remove_prefix(1);
        skipBlanks(text);
        return text.empty();
    }
    for (;;) {
        skipBlanks(text);
        if (!item(text))
            return false;
        skipBlanks(text);
        if (text.empty())
            return false;
        const char c = text.front();
        text.remove_prefix(1);
        if (c == ']') {
            // Only blanks may follow the closing bracket; "[1] x" is refused.
            skipBlanks(text);
            return text.empty();
        }
        if (c != ',')
            return false;
    }
}

bool scanPlainStringArray(std::string_view text, std::vector<std::string>& out) {
    // With backslashes ruled out for the whole text, the next quote surely ends a string. Line
    // breaks and tabs are ruled out too, even between elements, so an indented string array goes
    // to the parser.
    for (char c : text)
        if (c == '\\' || static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20)
            return false;
    return scanArray(text, [&out](std::string_view& rest) {
        if (rest.empty() || rest.front() != '"')
            return false;
        rest.remove_prefix(1);
        const auto quote = rest.find('"');
        if (quote == std::string_view::npos)
            return false;
        out.emplace_back(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        return true;
    });
}

bool scanNumberArray(std::string_view text, std::vector<double>& out) {
    return scanArray(text, [&out](std::string_view& rest) {
        double v = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // from_chars also reads spellings such as "inf" and "nan", which the finiteness test turns
        // away.
        if (ec != std::errc() || end == rest.data() || !std::isfinite(v))
            return false;
        out.push_back(v);
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return true;
    });
}

} // namespace

std::string compactJSONArray(const std::vector<std::string>& items) {
    // An indent of -1 keeps the text on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default handler would throw.
    return Json(items).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool parseJSONStringArray(std::string_view text, std::vector<std::string>& out) {
    std::vector<std::string> result;
    if (!scanPlainStringArray(text, result)) {
        // A failed scan may have stored elements already: ["a",1] leaves "a" behind, which the
        // parser's pass would then add twice.
        result.clear();
        // With exceptions turned off, malformed text comes back as a discarded value, tested on
        // the next line.
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_array())
            return false;
        for (const auto& e : j) {
            if (!e.is_string())
                return false;
            result.push_back(e.get<std::string>());
        }
    }
    out = std::move(result);
    return true;
}

bool parseJSONNumberArray(std::string_view text, std::vector<double>& out) {
    std::vector<double> result;
    if (!scanNumberArray(text, result)) {
        result.clear();
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_array())
            return false;
        result.reserve(j.size());
        for (const auto& v : j) {
            // Integers count as numbers too and are converted to double below.
            if (!v.is_number())
                return false;
            result.push_back(v.get<double>());
        }
    }
    out = std::move(result);
    return true;
}

} // namespace KestruneSupport
