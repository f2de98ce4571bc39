#include "KestruneCore/Services/Renaming/FilenameTemplate.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "KestruneCore/Support/Unicode.h"

namespace KestruneCore {

namespace {

std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string t = trimmed(*text);
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<std::string> gradeLetter(const std::optional<QualityGrade>& grade) {
    if (!grade)
        return std::nullopt;
    switch (*grade) {
    case QualityGrade::excellent:
        return "A";
    case QualityGrade::good:
        return "B";
    case QualityGrade::acceptable:
        return "C";
    case QualityGrade::poor:
        return "D";
    case QualityGrade::unsupported:
        return "E";
    case QualityGrade::failed:
        return "F";
    }
    return std::nullopt;
}

// One character-boundary iterator per thread: creating one costs more than a whole name.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    return it.get();
}

// The user-perceived characters of a text (code points where ICU has no break data).
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& u) {
    std::vector<icu::UnicodeString> out;
    icu::BreakIterator* it = characterIterator();
    if (!it) {
        for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
            out.emplace_back(u.char32At(i));
        return out;
    }
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(u, start, end - start);
    return out;
}

std::size_t utf8Length(const icu::UnicodeString& u) {
    std::size_t n = 0;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        n += U8_LENGTH(u.char32At(i));
    return n;
}

// The three whitespace and hyphen rules, compiled once.
const icu::RegexPattern& compiled(const char* pattern) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<icu::RegexPattern>> patterns;
    std::lock_guard lock(mutex);
    auto& slot = patterns[pattern];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError;
        slot.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        if (U_FAILURE(status))
            throw std::logic_error(std::string("bad pattern ") + pattern);
    }
    return *slot;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const char* with) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    icu::UnicodeString out = m->replaceAll(icu::UnicodeString::fromUTF8(with), status);
    if (U_FAILURE(status))
        throw std::logic_error("regular expression replacement failed");
    return out;
}

bool isTrimmed(UChar32 c) {
    const auto type = u_charType(c);
    return c == '.' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || type == U_SPACE_SEPARATOR ||
           type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string trimSet(const std::string& text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    int32_t start = 0, end = u.length();
    while (start < end && isTrimmed(u.char32At(start)))
        start = u.moveIndex32(start, 1);
    while (end > start && isTrimmed(u.char32At(end - 1)))
        end = u.moveIndex32(end, -1);
    std::string out;
    u.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

// A control character or one that file systems of players refuse, anywhere in the character
// (a combining mark after "/" does not make the slash harmless).
bool isReplaced(const icu::UnicodeString& character) {
    if (character == icu::UnicodeString(u"\r\n"))
        return true;
    for (int32_t i = 0; i < character.length(); i = character.moveIndex32(i, 1)) {
        const UChar32 c = character.char32At(i);
        if (c <= 0x1F || (c < 0x80 && std::string_view("/:\\?*\"<>|").find(static_cast<char>(c)) !=
                                          std::string_view::npos))
            return true;
    }
    return false;
}

} // namespace

std::string FilenameTemplate::filenameStem(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::optional<std::string> FilenameTemplate::resolve(std::string_view placeholder, const Track& track,
                                                     const ReadTags& tags) {
    if (placeholder == "title")
        return cleaned(tags.title).value_or(filenameStem(track.url()));
    if (placeholder == "artist")
        return cleaned(tags.artist).value_or("");
    if (placeholder == "album")
        return cleaned(tags.album).value_or("");
    if (placeholder == "year")
        return tags.year ? std::to_string(*tags.year) : "";
    if (placeholder == "genre")
        return cleaned(tags.genre).value_or("");
    if (placeholder == "bpm") {
        // A tempo that is not a finite number in the integer range gives nothing.
        if (!track.bpm || !std::isfinite(*track.bpm) || std::fabs(*track.bpm) > 9.0e18)
            return "";
        return std::to_string(std::llround(*track.bpm));
    }
    if (placeholder == "bpm.1")
        return track.bpm ? fmt::format("{:.1f}", *track.bpm) : "";
    if (placeholder == "camelot")
        return track.key ? track.key->camelot() : "";
    if (placeholder == "key")
        return track.key ? track.key->displayName() : "";
    if (placeholder == "grade")
        return gradeLetter(track.grade).value_or("");
    if (placeholder == "originalname")
        return filenameStem(track.url());
    return std::nullopt;
}

std::string FilenameTemplate::render(const Track& track, const ReadTags& tags) const {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '{') {
            out += raw[i++];
            continue;
        }
        const std::size_t next = raw.find_first_of("{}", i + 1);
        if (next == std::string::npos) { // unclosed: the rest is literal
            out.append(raw, i, std::string::npos);
            break;
        }
        if (raw[next] == '{') { // a second opening brace: the first is literal
            out.append(raw, i, next - i);
            i = next;
            continue;
        }
        const std::string_view name(raw.data() + i + 1, next - i - 1);
        if (auto value = resolve(name, track, tags))
            out += *value;
        else
            out.append(raw, i, next - i + 1);
        i = next + 1;
    }
    return out;
}

namespace FilenameSanitizer {

std::string truncateMidString(std::string_view text, std::size_t limit) {
    const std::vector<icu::UnicodeString> chars = graphemes(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    const std::size_t tailBudget = limit / 3;
    icu::UnicodeString tail;
    std::size_t tailBytes = 0;
    std::size_t first = chars.size();
    while (first > 0 && tailBytes + utf8Length(chars[first - 1]) <= tailBudget) {
        tailBytes += utf8Length(chars[first - 1]);
        tail.insert(0, chars[first - 1]);
        --first;
    }
    const std::size_t headBudget = limit - tailBytes - 3;
    icu::UnicodeString head;
    std::size_t headBytes = 0;
    for (std::size_t i = 0; i < first && headBytes + utf8Length(chars[i]) <= headBudget; ++i) {
        headBytes += utf8Length(chars[i]);
        head += chars[i];
    }
    std::string out;
    (head + icu::UnicodeString(static_cast<UChar32>(0x2026)) + tail).toUTF8String(out);
    return out;
}

std::string sanitize(std::string_view text) {
    icu::UnicodeString mapped;
    const std::string nfc = toNFC(text);
    for (const icu::UnicodeString& c : graphemes(icu::UnicodeString::fromUTF8(nfc)))
        mapped += isReplaced(c) ? icu::UnicodeString(u"-") : c;
    mapped = replaceAll(compiled("\\s+"), mapped, " ");
    mapped = replaceAll(compiled("-+"), mapped, "-");
    mapped = replaceAll(compiled("-(?:\\s+-)+"), mapped, "-");
    std::string s;
    mapped.toUTF8String(s);
    s = trimSet(s);
    while (s.rfind("- ", 0) == 0)
        s = trimSet(s.substr(2));
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, " -") == 0)
        s = trimSet(s.substr(0, s.size() - 2));
    if (s == "-")
        return "";
    if (s.size() > maxBytes)
        return truncateMidString(s, maxBytes);
    return s;
}

} // namespace FilenameSanitizer

} // namespace KestruneCore
