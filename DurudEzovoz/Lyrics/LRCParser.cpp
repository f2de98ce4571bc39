/*
 * Converts between LRC text and SynchronizedLyrics. On the way in, LRCParser::parse passes each
 * nonblank line to parseLine, drops what is neither a language tag nor a timed line, and sorts the
 * rest by time. LRCParser::headerLines collects the other bracketed tags separately, so that a
 * caller can hand them to LRCParser::exportText and keep them through a round trip.
 */
#include "DurudEzovoz/Lyrics/LRCParser.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"

namespace DurudEzovoz {

namespace {

using namespace lyricstext;

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Splits at the first separator, dropping empty pieces; yields the pieces.
std::vector<std::string_view> splitFirst(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
        if (!s.empty())
            out.push_back(s);
        return out;
    }
    if (pos > 0)
        out.push_back(s.substr(0, pos));
    if (pos + 1 < s.size())
        out.push_back(s.substr(pos + 1));
    return out;
}

std::optional<LyricLine> parseLine(std::string_view piece) {
    if (piece.empty() || piece[0] != '[')
        return std::nullopt;
    auto close = piece.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view content = piece.substr(1, close - 1);
    // Recognises tags such as [ar:Name]. Content with a dot goes on to the number checks below.
    if (!content.empty() && isAsciiLetter(content[0]) && content.find(':') != std::string_view::npos &&
        content.find('.') == std::string_view::npos)
        return std::nullopt;
    // Because splitFirst drops empty pieces, a missing minute as in [:12.50] yields one piece and
    // is rejected.
    auto mins = splitFirst(content, ':');
    if (mins.size() != 2)
        return std::nullopt;
    auto minutes = parseDecimalInteger(mins[0]);
    if (!minutes)
        return std::nullopt;
    auto rest = splitFirst(mins[1], '.');
    if (rest.size() != 2)
        return std::nullopt;
    auto seconds = parseDecimalInteger(rest[0]);
    if (!seconds)
        return std::nullopt;
    std::string_view fractionText = rest[1];
    if (fractionText.size() != 2 && fractionText.size() != 3)
        return std::nullopt;
    auto fraction = parseDecimalInteger(fractionText);
    if (!fraction)
        return std::nullopt;
    // Two digits are hundredths and three are milliseconds: "45" becomes 450, "456" stays 456. For
    // [01:23.45] the sums are 60000 + 450 = 60450, then 23000 + 60450 = 83450 ms.
    std::int64_t f = fractionText.size() == 2 ? *fraction * 10 : *fraction;
    auto partial = mulAdd(*minutes, 60000, f);
    if (!partial)
        return std::nullopt;
    auto total = mulAdd(*seconds, 1000, *partial);
    if (!total)
        return std::nullopt;
    return LyricLine{
        AudioTimestamp::milliseconds(*total), std::string(piece.substr(close + 1)), {}, std::nullopt};
}

} // namespace

SynchronizedLyrics LRCParser::parse(std::string_view text, std::string_view language) {
    std::vector<LyricLine> lines;
    std::optional<std::string> tagLanguage;
    for (const auto& raw : splitLines(text)) {
        std::string_view piece = trimBlanks(raw);
        if (piece.empty())
            continue;
        if (piece.size() >= 5 && piece.substr(0, 4) == "[la:" && piece.back() == ']') {
            std::string_view value = piece.substr(4, piece.size() - 5);
            // An empty [la:] sets nothing and is then dropped by parseLine. Of several language
            // tags the last one counts.
            if (!value.empty()) {
                tagLanguage = std::string(value);
                continue;
            }
        }
        if (auto line = parseLine(piece))
            lines.push_back(std::move(*line));
    }
    if (lines.empty())
        throw ExportError::invalidData("no valid timestamped lines found in LRC input");
    // The stable sort keeps lines with equal times in their input order.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
    // A language given by the caller wins over the tag; only "und" lets the tag decide.
    std::string resolved = (language == "und" && tagLanguage) ? *tagLanguage : std::string(language);
    return SynchronizedLyrics{std::move(resolved), ContentType::lyrics, "", std::move(lines)};
}

std::vector<std::string> LRCParser::headerLines(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& raw : splitLines(text)) {
        std::string_view piece = trimBlanks(raw);
        // The length test comes first because piece[1] is read later in the condition. Language
        // tags are left out since exportText writes its own from `lyrics.language`.
        if (piece.size() < 4 || piece.front() != '[' || piece.back() != ']' || !isAsciiLetter(piece[1]) ||
            piece.find(':') == std::string_view::npos || piece.substr(0, 4) == "[la:" || parseLine(piece))
            continue;
        out.emplace_back(piece);
    }
    return out;
}

std::string LRCParser::exportText(const SynchronizedLyrics& lyrics,
                                  const std::vector<std::string>& headerLines) {
    std::vector<std::string> out = headerLines;
    if (lyrics.language != "und")
        out.push_back("[la:" + lyrics.language + "]");
    for (const auto& line : lyrics.lines) {
        std::int64_t ms = roundedMilliseconds(line.time.timeInterval()).value_or(0);
        // Hundredths are cut off, not rounded: 83456 ms gives [01:23.45]. Minutes run on past 59,
        // so one hour is [60:00.00].
        out.push_back(
            fmt::format("[{:02d}:{:02d}.{:02d}]", ms / 60000, (ms % 60000) / 1000, (ms % 1000) / 10) +
            line.text);
    }
    std::string joined;
    // Newlines go between lines only, so the text does not end with one.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i)
            joined += '\n';
        joined += out[i];
    }
    return joined;
}

} // namespace DurudEzovoz
