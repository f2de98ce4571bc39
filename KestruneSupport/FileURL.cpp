/*
 * Converts between paths and file URLs one byte at a time, without regard to the text encoding of
 * the name. The encoder copies URL path characters and escapes the rest; the decoder strips the
 * scheme and an optional localhost, then undoes the escapes in a single pass. It gives up at the
 * first thing it cannot accept, so a partly decoded path is never returned.
 */
#include "KestruneSupport/FileURL.h"

#include <cstring>

namespace KestruneSupport {

namespace {

bool isPathCharacter(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the terminating NUL of its string, so byte 0 needs the separate test to
    // count as outside the set.
    return std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr && c != '\0';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string fileURLString(const std::filesystem::path& absolutePath) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : absolutePath.native()) {
        if (isPathCharacter(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            // The byte is unsigned, so both halves index 0 to 15: 0xE9 gives 'E' and then '9',
            // hence "%E9".
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

std::optional<std::filesystem::path> pathFromFileURLString(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    url.remove_prefix(scheme.size());
    if (url.substr(0, 9) == "localhost")
        url.remove_prefix(9);
    if (url.empty() || url.front() != '/')
        return std::nullopt;
    std::string path;
    path.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '?' || url[i] == '#')
            return std::nullopt;
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        // Both digits must lie inside the text, so a URL ending in "%4" is refused.
        if (i + 2 >= url.size())
            return std::nullopt;
        int hi = hexValue(url[i + 1]), lo = hexValue(url[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return std::nullopt;
        path += static_cast<char>(hi * 16 + lo);
        // The loop's own increment steps over the third character of the escape.
        i += 2;
    }
    return std::filesystem::path(path);
}

} // namespace KestruneSupport
