/*
 * Writes and reads the JSON text shared by the chapter formats. On the way out, callers turn their
 * values into JSON text with the literal helpers and hand the ordered members to the document
 * writer, which adds only layout. On the way in, text passes a UTF-8 check, a depth scan and the
 * parser before the chapter objects are handed out. Nothing is kept between calls.
 */
#include "DurudEzovoz/Exporter/ChapterJSON.h"

#include <fmt/format.h>

#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"

namespace DurudEzovoz::chapterjson {

namespace {

// Chapter documents are three levels deep; deeper text is refused before a tree of it is built.
constexpr int kMaxDepth = 64;

// Counts open brackets outside strings, so "[[" inside a title adds nothing. Escapes are tracked
// because a quote after a backslash does not end the string. Pairs are not matched here: a stray
// closer may drive the depth below zero, but the parser then fails at that closer.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

ExportError invalidJSON(std::string_view description) {
    return ExportError::invalidFormat("Invalid JSON: " + std::string(description));
}

// The reader's message without its "[json.exception.…] " tag.
std::string_view readerMessage(const nlohmann::json::exception& e) {
    // The view points into the exception's own text, so it must be used before the exception is
    // gone.
    std::string_view s(e.what());
    if (!s.empty() && s.front() == '[') {
        auto close = s.find("] ");
        if (close != std::string_view::npos)
            s.remove_prefix(close + 2);
    }
    return s;
}

} // namespace

std::string stringLiteral(std::string_view text) {
    try {
        // Dumping throws type_error when the string holds bytes that are not UTF-8.
        return nlohmann::json(std::string(text)).dump();
    } catch (const nlohmann::json::type_error&) {
        throw ExportError::invalidData("Failed to encode JSON as UTF-8.");
    }
}

std::string secondsLiteral(std::int64_t milliseconds) {
    std::string whole = fmt::format("{}", milliseconds / 1000);
    std::int64_t fraction = milliseconds % 1000;
    if (fraction == 0)
        return whole;
    // The zero padding keeps the place value: 1 ms becomes "001" and so "0.001", where a bare "1"
    // would read as a tenth. 12500 ms gives "12" and "500", trimmed to "12.5".
    std::string digits = fmt::format("{:03d}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    return whole + "." + digits;
}

std::string document(const std::vector<Members>& chapters, std::string_view version) {
    std::string out = "{\n  \"chapters\": [";
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        out += i == 0 ? "\n    {" : ",\n    {";
        for (std::size_t k = 0; k < chapters[i].size(); ++k) {
            const auto& [key, value] = chapters[i][k];
            // Key and value go in as they are, so the value must already be JSON text and the key
            // must need no escaping.
            out += fmt::format("{}\n      \"{}\": {}", k == 0 ? "" : ",", key, value);
        }
        out += "\n    }";
    }
    out += chapters.empty() ? "]" : "\n  ]";
    out += ",\n  \"version\": " + stringLiteral(version) + "\n}\n";
    return out;
}

std::vector<nlohmann::json> chapterEntries(std::string_view text) {
    chaptertext::requireUTF8(text);
    if (nestsTooDeep(text))
        throw invalidJSON(fmt::format("nesting deeper than {} levels", kMaxDepth));
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw invalidJSON(readerMessage(e));
    }
    // Tested before the object check so that a scalar gets the "Invalid JSON" message and an array
    // the root-level one.
    if (!root.is_structured())
        throw invalidJSON("the top level must be an object or an array");
    if (!root.is_object())
        throw ExportError::invalidFormat("Expected a JSON object at root level.");
    auto it = root.find("chapters");
    if (it == root.end() || !it->is_array())
        throw ExportError::invalidFormat("Missing or invalid 'chapters' array.");
    std::vector<nlohmann::json> entries;
    entries.reserve(it->size());
    for (auto& element : *it) {
        if (!element.is_object())
            throw ExportError::invalidFormat("Missing or invalid 'chapters' array.");
        // The objects are moved out of the local tree, which is dropped on return.
        entries.push_back(std::move(element));
    }
    return entries;
}

std::optional<URL> link(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return URL::parse(it->get_ref<const std::string&>());
}

} // namespace DurudEzovoz::chapterjson
