/*
 * Checks chapters and metadata against independent rules, each of which returns its own list of
 * issues. The chapter rules walk the list and can report several issues, each tagged with a
 * chapter index; the metadata rules return at most one, tagged with the field name. Absent
 * optional values are skipped, except the title, whose absence is itself reported. The helpers at
 * the top decide what counts as blank text and as a letter, working on decoded characters and not
 * on bytes.
 */
#include "DurudEzovoz/Validator/ValidationRules.h"

#include <fmt/format.h>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

namespace {

ValidationIssue issue(ValidationSeverity severity, std::string message, std::string context) {
    return ValidationIssue{severity, std::move(message), std::move(context)};
}

// The index counts from zero, so the third chapter is "chapter[2]".
std::string chapterContext(std::size_t i) {
    return fmt::format("chapter[{}]", i);
}

bool isTrimmable(char32_t c) {
    // Zs, Zl, Zp, U+0009..U+000D and U+0085.
    switch (c) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x2028:
    case 0x2029:
    case 0x85:
        return true;
    default:
        return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
    }
}

// An empty string counts as blank, because the loop meets no character that objects. Text that
// cannot be decoded does not count as blank, so the title rules do not report it as missing.
bool isBlankText(const std::string& s) {
    auto scalars = decodeUTF8(s);
    if (!scalars)
        return false;
    for (char32_t c : *scalars)
        if (!isTrimmable(c))
            return false;
    return true;
}

// Unicode letters of any script. ICU would know every letter; this covers the scripts whose letters
// are contiguous blocks plus the general Latin/Greek/Cyrillic ranges, which is what language codes use.
bool isLetter(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    // Below U+00C0 the only letters outside ASCII are U+00AA, U+00B5 and U+00BA. Returning here
    // also keeps digits and punctuation away from the test c <= 0x24F further down, which would
    // accept them.
    if (c < 0xC0)
        return c == 0xAA || c == 0xB5 || c == 0xBA;
    // The multiplication and division signs lie in the middle of the Latin letters, so they must
    // be rejected before the range test.
    if (c == 0xD7 || c == 0xF7)
        return false;
    if (c <= 0x24F ||
        (c >= 0x370 && c <= 0x3FF && c != 0x375 && c != 0x37E && c != 0x384 && c != 0x385 && c != 0x387) ||
        (c >= 0x400 && c <= 0x481) || (c >= 0x48A && c <= 0x52F) || (c >= 0x531 && c <= 0x556) ||
        (c >= 0x561 && c <= 0x587) || (c >= 0x5D0 && c <= 0x5EA) || (c >= 0x620 && c <= 0x64A) ||
        (c >= 0x904 && c <= 0x939) || (c >= 0xE01 && c <= 0xE30) || (c >= 0x10A0 && c <= 0x10FF) ||
        (c >= 0x1100 && c <= 0x11FF) || (c >= 0x1E00 && c <= 0x1FFF) || (c >= 0x3041 && c <= 0x3096) ||
        (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3))
        return true;
    return false;
}

} // namespace

std::vector<ValidationIssue> ChapterOrderRule::validate(const AudioFileInfo& info) const {
    std::vector<ValidationIssue> out;
    const auto& c = info.chapters.chapters();
    // Starts at 1 so that each chapter has a predecessor. Equal starts are reported as well. Only
    // neighbours are compared: starts of 0, 30, 10 and 20 seconds give one issue, for chapter[2],
    // because 20 does come after 10.
    for (std::size_t i = 1; i < c.size(); ++i)
        if (!(c[i - 1].start() < c[i].start()))
            out.push_back(issue(
                ValidationSeverity::error,
                fmt::format("Chapter \"{}\" start ({}) is not after previous chapter \"{}\" start ({}).",
                            c[i].title(), c[i].start().description(), c[i - 1].title(),
                            c[i - 1].start().description()),
                chapterContext(i)));
    return out;
}

std::vector<ValidationIssue> ChapterOverlapRule::validate(const AudioFileInfo& info) const {
    std::vector<ValidationIssue> out;
    const auto& c = info.chapters.chapters();
    // Written as i + 1 < size because size - 1 would wrap round on an empty list. A chapter
    // without an end is skipped, and one that ends exactly where the next starts does not overlap.
    // The issue is tagged with the earlier chapter, unlike in ChapterOrderRule.
    for (std::size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i].end() && *c[i].end() > c[i + 1].start())
            out.push_back(
                issue(ValidationSeverity::error,
                      fmt::format("Chapter \"{}\" end ({}) overlaps with next chapter \"{}\" start ({}).",
                                  c[i].title(), c[i].end()->description(), c[i + 1].title(),
                                  c[i + 1].start().description()),
                      chapterContext(i)));
    return out;
}

std::vector<ValidationIssue> ChapterTitleRule::validate(const AudioFileInfo& info) const {
    std::vector<ValidationIssue> out;
    const auto& c = info.chapters.chapters();
    // The message cannot identify a chapter by a blank title, so the index in the context does.
    for (std::size_t i = 0; i < c.size(); ++i)
        if (isBlankText(c[i].title()))
            out.push_back(issue(ValidationSeverity::error, "Chapter title is empty or whitespace-only.",
                                chapterContext(i)));
    return out;
}

std::vector<ValidationIssue> ChapterBoundsRule::validate(const AudioFileInfo& info) const {
    std::vector<ValidationIssue> out;
    // Without a known duration there is nothing to compare with, so no issue is raised.
    if (!info.duration)
        return out;
    const auto& c = info.chapters.chapters();
    // A start equal to the duration is accepted. Chapter ends are not looked at here.
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i].start() > *info.duration)
            out.push_back(
                issue(ValidationSeverity::error,
                      fmt::format("Chapter \"{}\" start ({}) exceeds audio duration ({}).", c[i].title(),
                                  c[i].start().description(), info.duration->description()),
                      chapterContext(i)));
    return out;
}

std::vector<ValidationIssue> ChapterNonNegativeRule::validate(const AudioFileInfo& info) const {
    // Timestamps clamp at construction, so this only fires for values built around that rule.
    std::vector<ValidationIssue> out;
    const auto& c = info.chapters.chapters();
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i].start().timeInterval() < 0)
            out.push_back(issue(ValidationSeverity::error,
                                fmt::format("Chapter \"{}\" has a negative start time ({}).", c[i].title(),
                                            c[i].start().description()),
                                chapterContext(i)));
    return out;
}

// This is only a warning, so a file without a title can still be valid, while a blank chapter
// title is an error.
std::vector<ValidationIssue> MetadataTitleRule::validate(const AudioFileInfo& info) const {
    if (!info.metadata.title || isBlankText(*info.metadata.title))
        return {issue(ValidationSeverity::warning, "Audio file has no title.", "metadata.title")};
    return {};
}

std::vector<ValidationIssue> ArtworkFormatRule::validate(const AudioFileInfo& info) const {
    // The format is judged from the artwork's bytes. Testing for artwork first means that a file
    // without any passes.
    if (info.metadata.artwork && !detectArtworkFormat(info.metadata.artwork->data()))
        return {issue(ValidationSeverity::error, "Artwork data is not a recognized format (JPEG or PNG).",
                      "metadata.artwork")};
    return {};
}

std::vector<ValidationIssue> MetadataYearRule::validate(const AudioFileInfo& info) const {
    const auto& y = info.metadata.year;
    // Both limits are inclusive: 1900 and 2100 pass, 1899 and 2101 give a warning.
    if (y && (*y < 1900 || *y > 2100))
        return {issue(ValidationSeverity::warning,
                      fmt::format("Year {} is outside the expected range (1900-2100).", *y),
                      "metadata.year")};
    return {};
}

// Tests only the shape of the code, not whether it is an assigned one: "eng", "ENG" and "xyz"
// pass, while "en" and "e1g" fail. An absent language passes, but an empty string is an error.
std::vector<ValidationIssue> LanguageCodeRule::validate(const AudioFileInfo& info) const {
    const auto& lang = info.metadata.language;
    if (!lang)
        return {};
    auto scalars = decodeUTF8(*lang);
    bool ok = scalars && scalars->size() == 3;
    // The loop runs only when ok is true, because scalars may hold no value after a failed decode.
    if (ok)
        for (char32_t c : *scalars)
            ok = ok && isLetter(c);
    if (ok)
        return {};
    return {issue(ValidationSeverity::error,
                  fmt::format("Language code \"{}\" is not a valid ISO 639-2 3-letter code.", *lang),
                  "metadata.language")};
}

std::vector<ValidationIssue> RatingRangeRule::validate(const AudioFileInfo& info) const {
    // Only a rating that is present and zero is reported; an absent one passes.
    if (info.metadata.rating && *info.metadata.rating == 0)
        return {issue(ValidationSeverity::warning,
                      "Rating is 0 (unrated in ID3v2 POPM). Consider using nil for no rating.",
                      "metadata.rating")};
    return {};
}

} // namespace DurudEzovoz
