#include "KestruneCore/Services/Library/NameKeyNormalizer.h"

#include <array>
#include <memory>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace KestruneCore {

namespace {

// Latin letters whose diacritic is part of the letter (stroke, bar) have no decomposition,
// so dropping combining marks alone would leave them; fold them to their base letters too.
UChar32 foldAtomicLatin(UChar32 c) {
    switch (c) {
    case 0x00D8:
        return 'O'; // Ø
    case 0x00F8:
        return 'o'; // ø
    case 0x0110:
        return 'D'; // Đ
    case 0x0111:
        return 'd'; // đ
    case 0x0126:
        return 'H'; // Ħ
    case 0x0127:
        return 'h'; // ħ
    case 0x0141:
        return 'L'; // Ł
    case 0x0142:
        return 'l'; // ł
    case 0x0166:
        return 'T'; // Ŧ
    case 0x0167:
        return 't'; // ŧ
    case 0x0180:
        return 'b'; // ƀ
    case 0x0197:
        return 'I'; // Ɨ
    case 0x0268:
        return 'i'; // ɨ
    default:
        return c;
    }
}

// Diacritic folding without case folding: decompose, drop non-spacing marks, recompose.
icu::UnicodeString foldDiacritics(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK)
            continue;
        stripped.append(foldAtomicLatin(c));
    }
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    return U_FAILURE(status) ? stripped : composed;
}

struct Step {
    const char16_t* pattern;
    const char16_t* replacement;
};

// Applied in this order; each replaces every match, left to right.
constexpr std::array<Step, 5> kSteps = {{
    // A bracketed featured-artist credit, brackets included.
    {uR"([\(\[]\s*(feat\.?|ft\.?|featuring)\b[^\)\]]*[\)\]])", u" "},
    // An unbracketed credit after white space, and everything after it.
    {uR"(\s+(feat\.?|ft\.?|featuring)\b.*$)", u""},
    // Remaining brackets; their content stays.
    {uR"([\(\)\[\]])", u" "},
    // Everything but ASCII lower-case letters, digits, & ' | and white space.
    {uR"([^a-z0-9&'\|\s])", u" "},
    {uR"(\s+)", u" "},
}};

class CompiledSteps {
public:
    CompiledSteps() {
        for (std::size_t i = 0; i < kSteps.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError{};
            patterns_[i].reset(
                icu::RegexPattern::compile(icu::UnicodeString(kSteps[i].pattern), 0, parseError, status));
            if (U_FAILURE(status))
                patterns_[i].reset();
        }
    }

    icu::UnicodeString apply(icu::UnicodeString text) const {
        for (std::size_t i = 0; i < kSteps.size(); ++i) {
            if (!patterns_[i])
                continue;
            UErrorCode status = U_ZERO_ERROR;
            // A matcher per call: the compiled pattern is shared between threads, matchers are not.
            std::unique_ptr<icu::RegexMatcher> matcher(patterns_[i]->matcher(text, status));
            if (U_FAILURE(status) || !matcher)
                continue;
            icu::UnicodeString replaced =
                matcher->replaceAll(icu::UnicodeString(kSteps[i].replacement), status);
            if (U_SUCCESS(status))
                text = replaced;
        }
        return text;
    }

private:
    std::array<std::unique_ptr<icu::RegexPattern>, kSteps.size()> patterns_;
};

const CompiledSteps& compiledSteps() {
    static const CompiledSteps steps;
    return steps;
}

icu::UnicodeString trimBlanks(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    auto blank = [](UChar32 c) { return u_isblank(c) != 0; };
    while (start < end && blank(text.charAt(start)))
        ++start;
    while (end > start && blank(text.charAt(end - 1)))
        --end;
    return icu::UnicodeString(text, start, end - start);
}

} // namespace

std::string NameKeyNormalizer::normalize(std::string_view text) {
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s = foldDiacritics(s);
    s.toLower(icu::Locale::getRoot());
    s = compiledSteps().apply(std::move(s));
    s = trimBlanks(s);
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::optional<std::string> NameKeyNormalizer::key(const std::optional<std::string>& artist,
                                                  const std::optional<std::string>& title) {
    if (!artist || artist->empty() || !title || title->empty())
        return std::nullopt;
    return normalize(*artist) + "|" + normalize(*title);
}

} // namespace KestruneCore
