#include "DurudEzovoz/Model/URL.h"

#include <cctype>

namespace DurudEzovoz {

namespace {

bool isUnreservedOrAllowed(unsigned char c) {
    if (std::isalnum(c))
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~': // unreserved
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@': // gen-delims
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': // sub-delims
        return true;
    default:
        return false;
    }
}

bool isHex(unsigned char c) {
    return std::isxdigit(c) != 0;
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::string out;
    out.reserve(text.size());
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            if (!isHex(static_cast<unsigned char>(text[i + 1])) ||
                !isHex(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            out += text.substr(i, 3);
            i += 2;
        } else if (c >= 0x80) {
            // Non-ASCII (UTF-8) characters are kept as percent escapes, as a browser would send them.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else if (isUnreservedOrAllowed(c)) {
            out += static_cast<char>(c);
        } else {
            return std::nullopt; // blanks, controls, quotes, angle brackets, braces, backslash...
        }
    }
    // A scheme, when present, must start with a letter and hold only letters, digits, + - .
    auto colon = out.find(':');
    auto firstDelim = out.find_first_of("/?#");
    if (colon != std::string::npos && (firstDelim == std::string::npos || colon < firstDelim)) {
        if (colon == 0 || !std::isalpha(static_cast<unsigned char>(out[0])))
            return std::nullopt;
        for (std::size_t i = 1; i < colon; ++i) {
            auto c = static_cast<unsigned char>(out[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
                return std::nullopt;
        }
    }
    // A fragment cannot contain a second '#'.
    auto hash = out.find('#');
    if (hash != std::string::npos && out.find('#', hash + 1) != std::string::npos)
        return std::nullopt;
    return URL(std::move(out));
}

} // namespace DurudEzovoz
