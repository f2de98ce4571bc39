#include "KestruneSupport/PathText.h"

#include <optional>

#include "KestruneSupport/FileURL.h"
#include "KestruneSupport/Unicode.h"

namespace KestruneSupport {

namespace {

constexpr std::string_view kScheme = "file:";

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool keepsAsText(std::string_view text) {
    for (char c : text)
        if (isControl(static_cast<unsigned char>(c)))
            return false;
    return !text.starts_with(kScheme) && isValidUTF8(text);
}

} // namespace

std::string storedPathText(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (keepsAsText(bytes))
        return bytes;
    if (path.is_absolute())
        return fileURLString(path);
    // "file:" before a relative path: the encoding stays one, and no host can be read into it.
    std::string url = fileURLString("/" + bytes);
    return std::string(kScheme) + url.substr(std::string_view("file:///").size());
}

std::filesystem::path pathFromStoredText(std::string_view text) {
    if (!text.starts_with(kScheme))
        return std::filesystem::path(text);
    std::optional<std::filesystem::path> path;
    if (text.starts_with("file://"))
        path = pathFromFileURLString(text);
    else if ((path = pathFromFileURLString(std::string("file:///") += text.substr(kScheme.size()))))
        path = path->relative_path();
    // Only the form storedPathText gives is decoded: a name kept before that merely starts with
    // "file:" reads as it was written.
    if (path && storedPathText(*path) == text)
        return *path;
    return std::filesystem::path(text);
}

std::string displayText(std::string_view text) {
    const std::string valid = sanitizeUTF8(text);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        const auto byte = static_cast<unsigned char>(c);
        if (!isControl(byte)) {
            out += c;
            continue;
        }
        // The Control Pictures block holds one symbol for each: U+2400 + the byte, U+2421 for DEL.
        const char32_t symbol = byte == 0x7F ? 0x2421 : 0x2400 + byte;
        out += static_cast<char>(0xE0 | (symbol >> 12));
        out += static_cast<char>(0x80 | ((symbol >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (symbol & 0x3F));
    }
    return out;
}

std::string displayPathText(const std::filesystem::path& path) {
    return displayText(path.native());
}

} // namespace KestruneSupport
