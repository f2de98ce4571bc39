/*
 * Text helpers over ICU for callers that hold UTF-8: normalisation, case, trimming, grapheme
 * clusters, regular expressions, transliteration and conversion between encodings. Most convert
 * the text to a UTF-16 icu::UnicodeString, work on that and convert the result back, so ill-formed
 * input yields U+FFFD instead of an error. Lower-casing and trimming first try a path that works
 * on the bytes alone and must give the same result as ICU. Failures differ by operation:
 * normalisation hands back its input, a bad regular expression throws, and transliteration returns
 * nullopt.
 */
#include "KestruneSupport/Unicode.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace KestruneSupport {

namespace {

icu::UnicodeString fromUTF8(std::string_view s) {
    // ICU lengths are int32_t, so a text must stay below 2 GiB. Ill-formed sequences become U+FFFD
    // here.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ICU owns the returned singleton, so callers must not delete it; null means its data could not be
// loaded.
const icu::Normalizer2* nfcInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfdInstance() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

icu::UnicodeString normalize(const icu::Normalizer2* n, const icu::UnicodeString& u) {
    // Without a normaliser, or when it fails, the text passes through as it came: callers get
    // unnormalised text, not an error.
    if (!n)
        return u;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = n->normalize(u, status);
    return U_SUCCESS(status) ? out : u;
}

} // namespace

std::string toNFC(std::string_view s) {
    return toUTF8(normalize(nfcInstance(), fromUTF8(s)));
}
std::string toNFD(std::string_view s) {
    return toUTF8(normalize(nfdInstance(), fromUTF8(s)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    // Equal bytes need no conversion. Otherwise a precomposed U+00E9 and "e" followed by U+0301
    // compare equal, since both compose to U+00E9.
    if (a == b)
        return true;
    return normalize(nfcInstance(), fromUTF8(a)) == normalize(nfcInstance(), fromUTF8(b));
}

std::string foldCaseAndDiacritics(std::string_view s) {
    // Decomposing first splits an accent from its letter so that the loop can drop it: "É" becomes
    // "E" and U+0301, then "E", then "e". A letter without a decomposition, such as "ø", keeps its
    // stroke.
    icu::UnicodeString d = normalize(nfdInstance(), fromUTF8(s));
    icu::UnicodeString kept;
    for (int32_t i = 0; i < d.length();) {
        UChar32 c = d.char32At(i);
        // Step on before the `continue` below, or a dropped mark would be read forever.
        i += U16_LENGTH(c);
        if (u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK)
            continue;
        kept.append(c);
    }
    kept.foldCase();
    // Composing again rejoins what the decomposition split but the loop kept, such as Hangul
    // syllables.
    return toUTF8(normalize(nfcInstance(), kept));
}

namespace {

// A character that lower-casing leaves as it is and that takes no part in the context of another's
// lower case (a final sigma looks past case-ignorable characters to cased ones): dashes, symbols,
// most punctuation, ideographs.
bool isInertForLowercasing(UChar32 c) {
    return !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) &&
           !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED);
}

// The lower case of a valid text made of ASCII and inert characters, byte by byte; nullopt for any
// other text. Each ASCII letter's lower case is context-free, so the result is ICU's.
std::optional<std::string> lowercasedASCIIAndInert(std::string_view s) {
    // Starts as a copy; only ASCII capitals are changed in place, so the length and the other
    // bytes stay as they are.
    std::string out(s);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            if (p[i] >= 'A' && p[i] <= 'Z')
                out[static_cast<std::size_t>(i)] = static_cast<char>(p[i] + ('a' - 'A'));
            ++i;
            continue;
        }
        UChar32 c;
        // Moves `i` past the sequence and sets `c` negative when it is ill-formed; such text goes
        // to the slow path, which puts U+FFFD there.
        U8_NEXT(p, i, n, c);
        if (c < 0 || !isInertForLowercasing(c))
            return std::nullopt;
    }
    return out;
}

} // namespace

std::string lowercased(std::string_view s) {
    // Library texts are lower-cased by the hundred thousand at start-up; most need no conversion.
    if (auto fast = lowercasedASCIIAndInert(s))
        return std::move(*fast);
    icu::UnicodeString u = fromUTF8(s);
    // The root locale keeps the result independent of the user's language: "I" becomes "i" even on
    // a Turkish system.
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

std::string uppercased(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    // The result can be longer than the input: "ß" becomes "SS".
    u.toUpper(icu::Locale::getRoot());
    return toUTF8(u);
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
    icu::UnicodeString ua = normalize(nfcInstance(), fromUTF8(a));
    icu::UnicodeString ub = normalize(nfcInstance(), fromUTF8(b));
    // Full case folding can change lengths, so "Straße" equals "STRASSE". Accents still count,
    // unlike in foldCaseAndDiacritics.
    return ua.foldCase() == ub.foldCase();
}

std::size_t graphemeCount(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without break rules the count falls back to code points, as graphemeClusters does, so the
    // two still agree.
    if (U_FAILURE(status))
        return static_cast<std::size_t>(u.countChar32());
    it->setText(u);
    std::size_t count = 0;
    it->first();
    // The first boundary is the start of the text; each later one closes a cluster. "e" with
    // U+0301 counts as one, and an empty text as zero.
    while (it->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

namespace {
// The matcher refers to `text` without copying it, so the caller's string must outlive the
// matcher. That is why callers keep it in a named variable.
std::unique_ptr<icu::RegexMatcher> makeMatcher(std::string_view pattern, const icu::UnicodeString& text,
                                               uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    auto m = std::make_unique<icu::RegexMatcher>(fromUTF8(pattern), text, flags, status);
    if (U_FAILURE(status))
        throw std::invalid_argument("Invalid regular expression: " + std::string(pattern));
    return m;
}
} // namespace

bool regexSearch(std::string_view pattern, std::string_view text, bool caseInsensitive) {
    icu::UnicodeString u = fromUTF8(text);
    auto m = makeMatcher(pattern, u, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0);
    UErrorCode status = U_ZERO_ERROR;
    // Finds a match anywhere in the text, not only one that spans it. An error while matching
    // counts as not found, whereas a malformed pattern throws.
    bool found = m->find(0, status);
    return U_SUCCESS(status) && found;
}

std::string regexReplace(std::string_view pattern, std::string_view text, std::string_view replacement) {
    icu::UnicodeString u = fromUTF8(text);
    auto m = makeMatcher(pattern, u, 0);
    UErrorCode status = U_ZERO_ERROR;
    // Replaces every match. ICU reads "$1" in the replacement as a capture group and a backslash
    // as an escape, so literal ones must be escaped by the caller.
    icu::UnicodeString out = m->replaceAll(fromUTF8(replacement), status);
    if (U_FAILURE(status))
        throw std::invalid_argument("Invalid regular expression replacement");
    return toUTF8(out);
}

std::string trimmed(std::string_view s) {
    // Plain ASCII (most tags and names) needs no conversion: its white space is 0x09-0x0D and 0x20.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        std::size_t b = 0, e = s.size();
        // For "\t Ab \n" `b` stops at 2 and `e` at 4, leaving "Ab". In an all-blank text `b`
        // reaches `e` and the result is empty.
        while (b < e && space(s[b]))
            ++b;
        while (e > b && space(s[e - 1]))
            --e;
        return std::string(s.substr(b, e - b));
    }
    icu::UnicodeString u = fromUTF8(s);
    int32_t start = 0, end = u.length();
    while (start < end) {
        UChar32 c = u.char32At(start);
        if (!u_isUWhiteSpace(c))
            break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        // At the second half of a surrogate pair char32At returns the whole character, so `end`
        // then moves back by two units and never splits a pair.
        UChar32 c = u.char32At(end - 1);
        if (!u_isUWhiteSpace(c))
            break;
        end -= U16_LENGTH(c);
    }
    // The temporary substring only aliases `u`, which must live until toUTF8 has copied it.
    return toUTF8(u.tempSubStringBetween(start, end));
}

bool isValidUTF8(std::string_view s) {
    int32_t i = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::string sanitizeUTF8(std::string_view s) {
    // Valid text comes back byte for byte; only broken text takes the round trip that puts in
    // U+FFFD.
    if (isValidUTF8(s))
        return std::string(s);
    return toUTF8(fromUTF8(s));
}

std::u16string toUTF16(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    // The explicit length keeps embedded NULs, and the copy is needed because the buffer dies with
    // `u`.
    return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

std::string fromUTF16(std::u16string_view s) {
    icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
    return toUTF8(u);
}

std::string fromLatin1(std::string_view bytes) {
    std::string out;
    // Two bytes are the most a Latin-1 character takes in UTF-8.
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The top two bits go into the lead byte and the low six into the next: 0xE9 gives
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string toLatin1(std::string_view utf8) {
    icu::UnicodeString u = fromUTF8(utf8);
    std::string out;
    out.reserve(static_cast<size_t>(u.length()));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        i += U16_LENGTH(c);
        // One "?" stands for each code point above 0xFF. A decomposed "é" therefore gives "e?",
        // while the composed one gives the byte 0xE9.
        out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
}

std::size_t utf16Length(std::string_view s) {
    // Counts code units, so a character above U+FFFF counts as two.
    return static_cast<std::size_t>(fromUTF8(s).length());
}

std::string trimmedSpacesAndTabs(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    // Unlike trimmed, this leaves line breaks in place; a no-break space is a space separator and
    // goes.
    auto blank = [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; };
    int32_t start = 0, end = u.length();
    while (start < end && blank(u.char32At(start)))
        start += U16_LENGTH(u.char32At(start));
    while (end > start && blank(u.char32At(end - 1)))
        end -= U16_LENGTH(u.char32At(end - 1));
    return toUTF8(u.tempSubStringBetween(start, end));
}

std::vector<std::string> graphemeClusters(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    std::vector<std::string> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        // Without break rules every code point stands alone.
        for (int32_t i = 0; i < u.length();) {
            int32_t next = u.moveIndex32(i, 1);
            out.push_back(toUTF8(u.tempSubStringBetween(i, next)));
            i = next;
        }
        return out;
    }
    it->setText(u);
    int32_t start = it->first();
    // Consecutive boundaries enclose one cluster; `start` must take the old `end` before next()
    // moves it.
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(toUTF8(u.tempSubStringBetween(start, end)));
    return out;
}

std::u32string toUTF32(std::string_view s) {
    icu::UnicodeString u = fromUTF8(s);
    std::u32string out;
    // The UTF-16 length is an upper bound, since a surrogate pair yields one code point.
    out.reserve(static_cast<size_t>(u.length()));
    for (int32_t i = 0; i < u.length();) {
        UChar32 c = u.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

bool hasEmojiPresentation(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // Digits and "#" have the Emoji property but are shown as text by default, so the second
    // property rules them out.
    return u_hasBinaryProperty(cp, UCHAR_EMOJI) && u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION);
}

std::optional<std::string> transliterate(std::string_view transformID, std::string_view s) {
    // Building a transform (Any-Latin above all) costs far more than running it, and an
    // instance must not be shared between threads: keep one per thread and transform.
    thread_local std::map<std::string, std::unique_ptr<icu::Transliterator>, std::less<>> cache;
    // The transparent comparator std::less<> lets the lookup use the string_view without building
    // a string.
    auto it = cache.find(transformID);
    if (it == cache.end()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance(fromUTF8(transformID), UTRANS_FORWARD, status));
        // A failure is not cached, so an unknown ID is tried anew at each call.
        if (U_FAILURE(status) || !t)
            return std::nullopt;
        it = cache.emplace(std::string(transformID), std::move(t)).first;
    }
    icu::UnicodeString u = fromUTF8(s);
    it->second->transliterate(u);
    return toUTF8(u);
}

std::string quotedForMessage(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Comparing single bytes is enough: no byte of a multi-byte UTF-8 sequence equals a quote
        // or a backslash. The text a"b becomes "a\"b"; control characters pass unchanged.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace KestruneSupport
