/*
 * Converts between synchronized lyrics and WebVTT text. Export writes numbered cues from the lines
 * gathered out of the given lyrics sets, deriving each cue's end from the line after it. Parsing
 * checks the header, then walks the lines block by block and keeps each usable cue's start time
 * and text. Cue end times are not kept, so a round trip derives them anew.
 */
#include "DurudEzovoz/Lyrics/WebVTTExporter.h"

#include <fmt/format.h>

#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Lyrics/SubtitleCommon.h"

namespace DurudEzovoz {

namespace {

using namespace lyricstext;

// Hours are optional and default to zero: 01:02.500 gives minute 1 and rest "02.500", while
// 00:01:02.500 also fills the hours.
std::optional<AudioTimestamp> parseTimestamp(std::string_view text) {
    auto pieces = subtitle::splitDroppingEmpty(text, ':');
    std::optional<std::int64_t> hours = 0, minutes;
    std::string_view rest;
    if (pieces.size() == 2) {
        minutes = parseDecimalInteger(pieces[0]);
        rest = pieces[1];
    } else if (pieces.size() == 3) {
        hours = parseDecimalInteger(pieces[0]);
        minutes = parseDecimalInteger(pieces[1]);
        rest = pieces[2];
    } else {
        return std::nullopt;
    }
    if (!hours || !minutes)
        return std::nullopt;
    return subtitle::secondsAndMillis(*hours, *minutes, rest);
}

// Needs exactly one arrow and reads only the part before it, so the end time and any cue settings
// after it are ignored.
std::optional<AudioTimestamp> parseTimestampLine(std::string_view line) {
    auto parts = subtitle::splitAll(line, "-->");
    if (parts.size() != 2)
        return std::nullopt;
    return parseTimestamp(trimBlanks(parts[0]));
}

bool contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
}

// Each pass handles one block or skips lines and must move i forward, or the loop would not end.
std::vector<LyricLine> parseCues(const std::vector<std::string>& lines) {
    std::vector<LyricLine> cues;
    // The header block runs to the first blank line.
    std::size_t i = 0;
    while (i < lines.size() && !trimBlanks(lines[i]).empty())
        ++i;
    if (i >= lines.size())
        return cues;
    ++i;
    while (i < lines.size()) {
        std::string_view line = trimBlanks(lines[i]);
        if (line.empty()) {
            ++i;
            continue;
        }
        if (line.substr(0, 4) == "NOTE") {
            // A note runs to the next blank line, so an arrow inside it is not taken for a cue.
            // One that reaches the end of input ends the parse.
            std::size_t j = i + 1;
            while (j < lines.size() && !trimBlanks(lines[j]).empty())
                ++j;
            if (j >= lines.size())
                break;
            i = j;
            continue;
        }
        std::string_view timing;
        std::size_t textStart;
        if (contains(line, "-->")) {
            timing = line;
            textStart = i + 1;
        } else {
            // A line without an arrow may be a cue identifier, which counts only if the timing
            // line follows directly.
            if (i + 1 >= lines.size()) {
                ++i;
                continue;
            }
            std::string_view next = trimBlanks(lines[i + 1]);
            if (!contains(next, "-->")) {
                i += 2;
                continue;
            }
            timing = next;
            textStart = i + 2;
        }
        auto start = parseTimestampLine(timing);
        if (!start) {
            i = textStart + 1;
            continue;
        }
        // Returns the cue's text and the index to resume from; a cue whose text is empty is
        // dropped.
        auto [joined, count, next] = subtitle::collectText(lines, textStart);
        if (!joined.empty())
            cues.push_back(LyricLine{*start, std::move(joined), {}, std::nullopt});
        i = next;
    }
    return cues;
}

} // namespace

std::string WebVTTExporter::exportText(const std::vector<SynchronizedLyrics>& lyrics,
                                       std::optional<AudioTimestamp> audioDuration) {
    auto lines = subtitle::gatherSorted(lyrics);
    std::string out = "WEBVTT\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A cue lasts until the next line starts; the last one ends at the audio duration or,
        // without one, 5 seconds after its start. Lines at 10 and 14 with no duration give 10 to
        // 14 and 14 to 19.
        AudioTimestamp end = i + 1 < lines.size() ? lines[i + 1].time
                             : audioDuration      ? *audioDuration
                                                  : AudioTimestamp(lines[i].time.timeInterval() + 5);
        // The leading newline makes the blank line that separates this cue from the header or the
        // cue before it.
        out += fmt::format("\n{}\n{} --> {}\n", i + 1, lines[i].time.description(), end.description());
        out += lines[i].text;
        out += '\n';
    }
    return out;
}

SynchronizedLyrics WebVTTExporter::parse(std::string_view text, std::string_view language) {
    if (text.empty())
        throw ExportError::invalidFormat("Empty WebVTT input.");
    // CR LF files are common; their line pairs are one break, not an empty line between cues.
    auto lines = splitLines(text, true);
    bool headerFound = false;
    for (const auto& line : lines) {
        std::string_view t = trimBlanks(line);
        if (t.empty())
            continue;
        // Only the first non-blank line is tested, and by prefix, so text after WEBVTT on that
        // line is accepted.
        headerFound = t.substr(0, 6) == "WEBVTT";
        break;
    }
    if (!headerFound)
        throw ExportError::invalidFormat("Missing WEBVTT header.");
    auto cues = parseCues(lines);
    if (cues.empty())
        throw ExportError::invalidData("No valid cues found in WebVTT input.");
    return SynchronizedLyrics{std::string(language), ContentType::lyrics, "", std::move(cues)};
}

} // namespace DurudEzovoz
