/*
 * Judges a file name by its stem, the part before the last dot, and attaches a suggested fix to
 * each finding. check gives at most three findings for a name: one on its characters, one on a
 * leading dot and one on trailing whitespace. For the first it asks asciiProposal for a
 * replacement name. Both split the name with the same function, so they agree on where the
 * extension starts.
 */
#include "KestruneCore/Services/USB/Jobs/FilenameLinter.h"

#include <algorithm>

#include "KestruneSupport/Unicode.h"

namespace KestruneCore {

namespace {
bool isASCII(std::string_view s) {
    // Where char is signed, the byte 0xC3 would be -61 without the cast and pass as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
} // namespace

FilenameLinter::NameParts FilenameLinter::splitExtension(std::string_view name) {
    // Only the last dot splits: "a.b.mp3" gives "a.b" and "mp3", and ".mp3" is all stem. "name."
    // has an empty extension that is still present, so asciiProposal puts its dot back.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::vector<CompatibilityIssue> FilenameLinter::check(const std::filesystem::path& fileURL) const {
    const std::string name = fileURL.filename().string();
    const std::string stem = splitExtension(name).stem;
    bool hasEmoji = false, hasNonASCII = false;
    if (!stem.empty() && !isASCII(stem)) {
        for (char32_t c :
             KestruneSupport::toUTF32(KestruneSupport::toNFC(KestruneSupport::sanitizeUTF8(stem)))) {
            if (KestruneSupport::hasEmojiPresentation(c))
                hasEmoji = true;
            else if (c > 0x7F)
                hasNonASCII = true;
        }
    }
    std::vector<CompatibilityIssue> issues;
    // A stem with both an emoji and an accented letter sets both flags but is reported once, as
    // the more severe emoji finding.
    if (hasEmoji)
        issues.push_back({KestruneSupport::UUID::random(), fileURL, IssueKinds::EmojiInFilename{},
                          Severity::dealBreaker, SuggestedFix::renameToASCII(asciiProposal(name)),
                          "Pioneer CDJs do not render emoji glyphs; tracks may be invisible in browsing."});
    else if (hasNonASCII)
        issues.push_back(
            {KestruneSupport::UUID::random(), fileURL, IssueKinds::NonAsciiFilename{}, Severity::warning,
             SuggestedFix::renameToASCII(asciiProposal(name)),
             "Non-ASCII characters can render unpredictably or hide tracks on older CDJ firmware."});
    if (!stem.empty() && stem.front() == '.')
        issues.push_back({KestruneSupport::UUID::random(), fileURL, IssueKinds::LeadingDotFilename{},
                          Severity::dealBreaker, SuggestedFix::of(SuggestedFix::Case::stripLeadingDot),
                          "Names starting with '.' are hidden / ignored by Pioneer firmware."});
    if (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t'))
        issues.push_back(
            {KestruneSupport::UUID::random(), fileURL, IssueKinds::TrailingWhitespaceFilename{},
             Severity::warning, SuggestedFix::of(SuggestedFix::Case::trimTrailingWhitespace),
             "Trailing whitespace before the extension breaks track lookup on some CDJ firmware."});
    return issues;
}

std::string FilenameLinter::asciiProposal(std::string_view name) {
    const auto [stem, extension] = splitExtension(name);
    std::string text = KestruneSupport::sanitizeUTF8(stem);
    // Romanising comes before the removal of marks because it can itself produce accented letters.
    // In the second step "é" splits into "e" and an accent, and the accent is removed. A transform
    // that gives no result leaves the text as it was.
    if (auto latin = KestruneSupport::transliterate("Any-Latin", text))
        text = *latin;
    if (auto stripped = KestruneSupport::transliterate("NFD; [:Nonspacing Mark:] Remove; NFC", text))
        text = *stripped;
    std::string ascii;
    // In UTF-8 each byte of a non-ASCII character is 0x80 or above, so such a character disappears
    // whole.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x80)
            ascii += c;
    // Trims both ends: "  ab " has its first character at 2 and its last at 3, so 3 - 2 + 1 = 2
    // characters are kept. Text of blanks alone has no first character and becomes empty.
    const auto first = ascii.find_first_not_of(" \t");
    ascii = first == std::string::npos ? std::string()
                                       : ascii.substr(first, ascii.find_last_not_of(" \t") - first + 1);
    // A stem of nothing but emoji can end up empty here; with the fallback its file is still
    // offered a usable name, such as "track.mp3".
    if (ascii.empty())
        ascii = "track";
    return extension ? ascii + "." + *extension : ascii;
}

} // namespace KestruneCore
