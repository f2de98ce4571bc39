/*
 * Writes timed lyrics as numbered SubRip cues and reads such cues back. Export merges the given
 * sets into one time-ordered list and derives the end of a cue from the start of the next. Parsing
 * walks the lines looking for a number line followed by a timing line, then hands the text below
 * to the shared collector, which says where to resume. Broken cues are skipped, and only a text
 * without a single usable cue is an error.
 */
#include "DurudEzovoz/Lyrics/SRTExporter.h"

#include <algorithm>

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Lyrics/SubtitleCommon.h"

namespace DurudEzovoz {

namespace {

using namespace lyricstext;

// Splits whole milliseconds by division and remainder: 3725042 becomes 01:02:05,042. A time that
// doesn't fit 64-bit milliseconds is written as zero.
std::string formatTimestamp(AudioTimestamp t) {
    std::int64_t ms = roundedMilliseconds(t.timeInterval()).value_or(0);
    return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", ms / 3600000, (ms % 3600000) / 60000,
                       (ms % 60000) / 1000, ms % 1000);
}

std::optional<AudioTimestamp> parseTimestamp(std::string_view text) {
    std::string s(text);
    // Turning the comma into a dot lets both separators through and gives secondsAndMillis the
    // form it expects. "00:01:02,5" becomes 62500 ms.
    std::replace(s.begin(), s.end(), ',', '.');
    auto pieces = subtitle::splitDroppingEmpty(s, ':');
    // Hours are mandatory here, so a "MM:SS,mmm" time is refused.
    if (pieces.size() != 3)
        return std::nullopt;
    auto hours = parseDecimalInteger(pieces[0]);
    auto minutes = parseDecimalInteger(pieces[1]);
    if (!hours || !minutes)
        return std::nullopt;
    return subtitle::secondsAndMillis(*hours, *minutes, pieces[2]);
}

// Any character with a whole-number numeric value; ASCII digits and the common decimal-digit blocks.
bool isDigitLine(std::string_view line) {
    if (line.empty())
        return false;
    for (std::size_t i = 0; i < line.size();) {
        auto b = static_cast<unsigned char>(line[i]);
        if (b >= '0' && b <= '9') {
            ++i;
            continue;
        }
        if (b < 0x80)
            return false;
        std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > line.size())
            return false;
        char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        // Digits of other scripts are accepted too, so a cue number needn't be written in ASCII.
        if (!subtitle::isNumericDigit(cp))
            return false;
        i += len;
    }
    return true;
}

} // namespace

std::string SRTExporter::exportText(const std::vector<SynchronizedLyrics>& lyrics,
                                    std::optional<AudioTimestamp> audioDuration) {
    auto lines = subtitle::gatherSorted(lyrics);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A cue lasts until the next one starts. The last one runs to the audio duration or,
        // without it, for five seconds: starts at 10 s and 14 s give ends at 14 s and 19 s.
        AudioTimestamp end = i + 1 < lines.size() ? lines[i + 1].time
                             : audioDuration      ? *audioDuration
                                                  : AudioTimestamp(lines[i].time.timeInterval() + 5);
        // The empty line goes between cues, so none follows the last one.
        if (i)
            out += '\n';
        out += fmt::format("{}\n{} --> {}\n", i + 1, formatTimestamp(lines[i].time), formatTimestamp(end));
        out += lines[i].text;
        out += '\n';
    }
    return out;
}

SynchronizedLyrics SRTExporter::parse(std::string_view text, std::string_view language) {
    // CR LF files are common; their line pairs are one break, not an empty line between cues.
    auto lines = splitLines(text, true);
    std::vector<LyricLine> cues;
    std::size_t i = 0;
    while (i < lines.size()) {
        std::string_view line = trimBlanks(lines[i]);
        // Lines outside a cue that aren't a number are passed over, which lets leading text or
        // extra blank lines through.
        if (line.empty() || !isDigitLine(line)) {
            ++i;
            continue;
        }
        if (i + 1 >= lines.size())
            break;
        std::string_view timing = trimBlanks(lines[i + 1]);
        std::optional<AudioTimestamp> start;
        if (timing.find("-->") != std::string_view::npos) {
            auto parts = subtitle::splitAll(timing, "-->");
            // Exactly one arrow is required. Only the start is parsed, so an unreadable end time
            // doesn't cost the cue.
            if (parts.size() == 2)
                start = parseTimestamp(trimBlanks(parts[0]));
        }
        if (!start) {
            // Skips the number and the line after it. Text lines that belonged to the bad cue are
            // then examined like any others.
            i += 2;
            continue;
        }
        // The collector takes everything up to the blank line, so a lyric such as "1999" inside a
        // cue isn't mistaken for a cue number.
        auto [joined, count, next] = subtitle::collectText(lines, i + 2);
        // A cue with no text lines is dropped.
        if (count > 0)
            cues.push_back(LyricLine{*start, std::move(joined), {}, std::nullopt});
        i = next;
    }
    if (cues.empty())
        throw ExportError::invalidData("No valid cues found in SRT input.");
    return SynchronizedLyrics{std::string(language), ContentType::lyrics, "", std::move(cues)};
}

} // namespace DurudEzovoz
