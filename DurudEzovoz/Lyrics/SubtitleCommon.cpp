/*
 * Holds the sorting, splitting, time conversion and cue text gathering common to the subtitle
 * formats. A reader splits a timestamp into pieces, passes hours, minutes and the remaining
 * seconds text on for conversion to milliseconds, and collects the text lines that follow. The
 * splitters return views into their input, so that input has to stay alive while the pieces are
 * used.
 */
#include "DurudEzovoz/Lyrics/SubtitleCommon.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"

namespace DurudEzovoz::subtitle {

using namespace lyricstext;

std::vector<LyricLine> gatherSorted(const std::vector<SynchronizedLyrics>& lyrics) {
    std::vector<LyricLine> lines;
    for (const auto& set : lyrics)
        lines.insert(lines.end(), set.lines.begin(), set.lines.end());
    // Stability matters for equal times: a line from an earlier set stays ahead of one from a
    // later set.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
    return lines;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The start may equal the size after a trailing separator; substr accepts that and yields an
    // empty piece, which is dropped. "a::b:" gives "a" and "b".
    while (start <= s.size()) {
        auto pos = s.find(sep, start);
        auto piece = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (!piece.empty())
            out.push_back(piece);
        if (pos == std::string_view::npos)
            break;
        start = pos + 1;
    }
    return out;
}

// Keeps empty pieces, so the result has one piece more than there are separators, and callers can
// count on that. The separator must not be empty, or the search would match at the same place
// forever.
std::vector<std::string_view> splitAll(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

std::optional<AudioTimestamp> secondsAndMillis(std::int64_t hours, std::int64_t minutes,
                                               std::string_view rest) {
    // Split at the first "." dropping empty pieces: exactly seconds and fraction.
    auto dot = rest.find('.');
    // Both sides of the dot need at least one character, so "5", ".5" and "5." are refused. A
    // second dot fails later, when the fraction is parsed as an integer.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= rest.size())
        return std::nullopt;
    auto seconds = parseDecimalInteger(rest.substr(0, dot));
    std::string_view fractionText = rest.substr(dot + 1);
    auto fraction = parseDecimalInteger(fractionText);
    if (!seconds || !fraction)
        return std::nullopt;
    // Pads short fractions to milliseconds: "5", "50" and "500" all mean 500 ms.
    std::int64_t scale = fractionText.size() == 1 ? 100 : fractionText.size() == 2 ? 10 : 1;
    auto millis = mulAdd(*fraction, scale, 0);
    if (!millis)
        return std::nullopt;
    auto total = mulAdd(*seconds, 1000, *millis);
    // Each step reads the total only after the previous one succeeded. One hour, two minutes and
    // "03.5" go 3500, 123500, 3723500. Minutes and seconds above 59 are accepted and simply add
    // up.
    if (!total || !(total = mulAdd(minutes, 60000, *total)) || !(total = mulAdd(hours, 3600000, *total)))
        return std::nullopt;
    return AudioTimestamp::milliseconds(*total);
}

std::tuple<std::string, std::size_t, std::size_t> collectText(const std::vector<std::string>& lines,
                                                              std::size_t from) {
    std::string joined;
    std::size_t count = 0;
    std::size_t i = from;
    for (; i < lines.size(); ++i) {
        std::string_view line = trimBlanks(lines[i]);
        // Tested before tags are removed, so a line made only of tags doesn't end the cue. It
        // still counts as a line, although it adds no text.
        if (line.empty())
            break;
        if (count)
            joined += ' ';
        joined += stripHTMLTags(line);
        ++count;
    }
    // The index points at the blank line that ended the text, or past the last line if none did.
    return {std::move(joined), count, i};
}

bool isNumericDigit(char32_t cp) {
    int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
    if (type == U_NT_NONE)
        return false;
    double v = u_getNumericValue(static_cast<UChar32>(cp));
    // Requires a whole value: a Roman numeral character for eight passes, while the character for
    // one half does not.
    return v != U_NO_NUMERIC_VALUE && v == static_cast<double>(static_cast<long long>(v));
}

} // namespace DurudEzovoz::subtitle
