/*
 * Fills a file name pattern with a track's values and, as a separate step, turns text into a
 * usable file name. render walks the pattern and asks resolve for each placeholder, but it does
 * not call sanitize, so a '/' from a tag is still in its result. sanitize maps and tidies code
 * points and leaves names over maxBytes to truncateMidString. Bytes that are not UTF-8 travel from
 * codePoints to utf8 as special code points, which the helpers in between have to keep intact.
 */
#include "KestruneCore/Services/Renaming/FilenameTemplate.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/utf8.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {

// Turns text that is empty after trimming into nullopt, so callers can treat a blank tag like a
// missing one.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string t = KestruneSupport::trimmed(*text);
    if (t.empty())
        return std::nullopt;
    return t;
}

// One character-boundary iterator per thread: creating one costs more than a whole name.
icu::BreakIterator* characterIterator() {
    // The initialiser runs once per thread, so a failed creation stays null for that thread and
    // graphemes keeps using its code point path. The thread owns the iterator; callers must not
    // delete it or pass it to another thread.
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
    // The iterator is shared by all calls on this thread, so its text has to be set anew before
    // any boundary is read.
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(u, start, end - start);
    return out;
}

// A byte of a name that is not UTF-8 travels through the rules as a lone low surrogate (which
// no UTF-8 decodes to) and comes out as that same byte: file names are bytes, and a name the
// user never typed keeps them.
constexpr UChar32 kEscapedByteBase = 0xDC00;

// Only 0x80 to 0xFF can occur, because a byte below 0x80 is valid UTF-8 by itself. The byte 0xE9,
// for example, travels as U+DCE9.
bool isEscapedByte(UChar32 c) {
    return c >= kEscapedByteBase + 0x80 && c <= kEscapedByteBase + 0xFF;
}

// An escaped byte is written back as one byte, while U8_LENGTH gives 0 for a surrogate. Without
// this case the byte budgets in truncateMidString would come out too low.
std::size_t utf8Length(UChar32 c) {
    return isEscapedByte(c) ? 1 : static_cast<std::size_t>(U8_LENGTH(c));
}

std::size_t utf8Length(const icu::UnicodeString& u) {
    std::size_t n = 0;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        n += utf8Length(u.char32At(i));
    return n;
}

// Dots count as well, so sanitize turns ".hidden." into "hidden". U+0085 is listed by itself
// because its category is control, not separator.
bool isTrimmed(UChar32 c) {
    const auto type = u_charType(c);
    return c == '.' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || type == U_SPACE_SEPARATOR ||
           type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isSpace(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// These become hyphens in sanitize. Besides the listed characters that covers the control
// characters from NUL to 0x1F, tab and line breaks included.
bool isForbidden(UChar32 c) {
    switch (c) {
    case '/':
    case ':':
    case '\\':
    case '?':
    case '*':
    case '"':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return c >= 0 && c <= 0x1F;
    }
}

// Marks that join the character before them into one user-perceived character.
bool extendsCharacter(UChar32 c) {
    return c == 0x200D || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) ||
           u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_SPACING_MARK;
}

std::vector<UChar32> codePoints(std::string_view utf8) {
    std::vector<UChar32> out;
    out.reserve(utf8.size());
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT may have moved past several bytes of a broken sequence. Going back to start + 1
        // gives each of them its own turn: E2 82 41 becomes two escaped bytes and then 'A'.
        if (c < 0) {
            c = kEscapedByteBase + bytes[start];
            i = start + 1;
        }
        out.push_back(c);
    }
    return out;
}

// The inverse of codePoints for the half-open range from begin to end; escaped bytes come out as
// the single bytes they were.
std::string utf8(const std::vector<UChar32>& text, std::size_t begin, std::size_t end) {
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (isEscapedByte(text[i])) {
            out += static_cast<char>(text[i] - kEscapedByteBase);
            continue;
        }
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, text[i]); // every other code point from codePoints is valid
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string utf8(const icu::UnicodeString& u) {
    std::vector<UChar32> text;
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        text.push_back(u.char32At(i));
    return utf8(text, 0, text.size());
}

// NFC of the runs between escaped bytes; the bytes stay where they are.
std::vector<UChar32> normalized(const std::vector<UChar32>& in) {
    std::vector<UChar32> out;
    out.reserve(in.size());
    std::size_t runStart = 0;
    // Converts the run collected since the last escaped byte. Such bytes are never part of a run,
    // so toNFC is given valid UTF-8 only; an empty run adds nothing.
    const auto flush = [&](std::size_t end) {
        if (end > runStart) {
            const std::vector<UChar32> run = codePoints(KestruneSupport::toNFC(utf8(in, runStart, end)));
            out.insert(out.end(), run.begin(), run.end());
        }
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (!isEscapedByte(in[i]))
            continue;
        flush(i);
        out.push_back(in[i]);
        runStart = i + 1;
    }
    // The text after the last escaped byte, or the whole text when there is none, is still waiting
    // here.
    flush(in.size());
    return out;
}

} // namespace

std::string FilenameTemplate::filenameStem(const std::filesystem::path& url) {
    const std::string& full = url.native();
    // Without a slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole string.
    const std::string name = full.substr(full.rfind('/') + 1);
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension, so ".profile" stays
    // whole. Otherwise only the last extension goes: "a.tar.gz" gives "a.tar".
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

// Fills ReadTags from the track's own stored tags. resolve takes tag values only from its ReadTags
// argument, so a caller can pass other values for the same track.
ReadTags FilenameTemplate::libraryTags(const Track& track) {
    ReadTags tags;
    tags.title = track.tags.title;
    tags.artist = track.tags.artist;
    tags.album = track.tags.album;
    tags.year = track.tags.year;
    tags.genre = track.tags.genre;
    return tags;
}

// The two kinds of nothing differ: an empty string is a known placeholder without a value and
// vanishes from the name, while nullopt is an unknown placeholder, which render leaves in the
// text.
std::optional<std::string> FilenameTemplate::resolve(std::string_view placeholder, const Track& track,
                                                     const ReadTags& tags) {
    if (placeholder == "title") {
        // Only the title has a fallback: a missing or blank one is replaced by the current file
        // name without its extension.
        if (auto title = cleaned(tags.title))
            return title;
        return filenameStem(track.fingerprint.absolutePath);
    }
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
        // Halves round away from zero, so 127.5 gives "128".
        return std::to_string(std::llround(*track.bpm));
    }
    if (placeholder == "bpm.1")
        return track.bpm ? fmt::format("{:.1f}", *track.bpm) : "";
    if (placeholder == "camelot")
        return track.key ? track.key->camelot() : "";
    if (placeholder == "key")
        return track.key ? track.key->displayName() : "";
    if (placeholder == "grade")
        return track.grade ? letter(*track.grade) : std::string();
    if (placeholder == "originalname")
        return filenameStem(track.fingerprint.absolutePath);
    return std::nullopt;
}

// Values are appended and not scanned again, so a title that contains "{artist}" keeps those
// characters as they are. A closing brace without an opening one is copied like any other
// character.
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
        // In "{a{title}" the part "{a" is copied as text and the scan starts again at the second
        // brace, so the title is still filled in.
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

// Keeps the start and the end of the text and puts an ellipsis between them, cutting only between
// user-perceived characters. The ellipsis goes in even when the text would fit, so the caller
// checks the length first.
std::string truncateMidString(std::string_view text, std::size_t limit) {
    icu::UnicodeString whole;
    for (UChar32 c : codePoints(text))
        whole.append(c);
    const std::vector<icu::UnicodeString> chars = graphemes(whole);
    // The end gets at most a third of the bytes and is filled first; what it leaves unused goes to
    // the start. With a limit of 30 and plain ASCII that is 10 bytes of tail, 3 for the ellipsis
    // and 17 of head.
    const std::size_t tailBudget = limit / 3;
    icu::UnicodeString tail;
    std::size_t tailBytes = 0;
    std::size_t first = chars.size();
    while (first > 0 && tailBytes + utf8Length(chars[first - 1]) <= tailBudget) {
        tailBytes += utf8Length(chars[first - 1]);
        tail.insert(0, chars[first - 1]);
        --first;
    }
    // The 3 is the UTF-8 length of U+2026. The arithmetic is unsigned and needs a limit of at
    // least 4, where a tail of a third or less still leaves room for the ellipsis.
    const std::size_t headBudget = limit - tailBytes - 3;
    icu::UnicodeString head;
    std::size_t headBytes = 0;
    // Stopping at first keeps characters already used in the tail from appearing twice.
    for (std::size_t i = 0; i < first && headBytes + utf8Length(chars[i]) <= headBudget; ++i) {
        headBytes += utf8Length(chars[i]);
        head += chars[i];
    }
    return utf8(head + icu::UnicodeString(static_cast<UChar32>(0x2026)) + tail);
}

// One pass over code points: the character map, then the three whitespace and hyphen rules
// ("\\s+" -> " ", "-+" -> "-", "-(?:\\s+-)+" -> "-") as they read after that map, where the only
// whitespace left is of category Z.
std::string sanitize(std::string_view text) {
    std::vector<UChar32> in = codePoints(text);
    // Below U+0300 every character is composed already; only other text needs normalising.
    if (std::any_of(in.begin(), in.end(), [](UChar32 c) { return c >= 0x300 && !isEscapedByte(c); }))
        in = normalized(in);
    std::vector<UChar32> out;
    out.reserve(in.size());
    auto emit = [&](UChar32 c) {
        if (isSpace(c))
            c = ' ';
        if ((c == ' ' || c == '-') && !out.empty() && out.back() == c)
            return; // runs collapse
        // Together with the collapsing of runs this reduces "a / / b" to "a - b": the second
        // hyphen finds "- " at the end of the output, drops the space and is not added itself.
        if (c == '-' && out.size() >= 2 && out.back() == ' ' && out[out.size() - 2] == '-') {
            out.pop_back(); // "- -" merges into "-"
            return;
        }
        out.push_back(c);
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const UChar32 c = in[i];
        if (!isForbidden(c)) {
            emit(c);
            continue;
        }
        emit('-');
        // CR LF is one user-perceived character, and marks after a printable forbidden character
        // belong to it, so both are consumed with the one hyphen. A mark after a control character
        // does not join it and stays.
        if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
            ++i;
        else if (c > 0x1F)
            while (i + 1 < in.size() && extendsCharacter(in[i + 1]))
                ++i;
    }
    // Trim, then peel "- " from the front and " -" from the back, trimming again each time.
    std::size_t begin = 0, end = out.size();
    auto trim = [&] {
        while (begin < end && (isTrimmed(out[begin])))
            ++begin;
        while (end > begin && isTrimmed(out[end - 1]))
            --end;
    };
    trim();
    // A forbidden character at the start leaves a stray hyphen: "? Live" becomes "- Live" and then
    // "Live". A hyphen directly before text, as in "-Live", is kept.
    while (end - begin >= 2 && out[begin] == '-' && out[begin + 1] == ' ') {
        begin += 2;
        trim();
    }
    while (end - begin >= 2 && out[end - 1] == '-' && out[end - 2] == ' ') {
        end -= 2;
        trim();
    }
    if (end - begin == 1 && out[begin] == '-')
        return "";
    std::string s = utf8(out, begin, end);
    // The limit is in UTF-8 bytes, not characters, so it is tested on the encoded string.
    if (s.size() > maxBytes)
        return truncateMidString(s, maxBytes);
    return s;
}

} // namespace FilenameSanitizer

} // namespace KestruneCore
