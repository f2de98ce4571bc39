/*
 * Writes chapters as FFMETADATA1 sections and reads such sections back. The writer emits times in
 * milliseconds under a fixed 1/1000 timebase. The reader splits the text at unescaped line breaks,
 * gathers the keys of a section in a state record and turns that into a chapter when the next
 * section or the end of the text is reached. Lines before the first section, the header among
 * them, are passed over.
 */
#include "DurudEzovoz/Exporter/FFMetadataExporter.h"

#include <algorithm>

#include <fmt/format.h>

#include "DurudEzovoz/Exporter/ChapterText.h"
#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Lyrics/LyricsText.h"
#include "DurudEzovoz/Lyrics/SubtitleCommon.h"

namespace DurudEzovoz {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Lines of the raw text, split only at line breaks that no backslash escapes (FFmpeg's reading),
// each trimmed; the escapes themselves stay for the key and value rules.
std::vector<std::string> escapedLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        // A backslash is copied together with what it escapes, a whole line break or else one
        // byte, so neither an escaped break nor an escaped backslash is looked at again. At the
        // end of the text nothing follows, n is 0 and the backslash is copied alone.
        if (text[i] == '\\') {
            std::size_t n =
                i + 1 < text.size() ? std::max<std::size_t>(lyricstext::lineBreakLength(text, i + 1), 1) : 0;
            line.append(text.substr(i, n + 1));
            i += n + 1;
            continue;
        }
        if (std::size_t n = lyricstext::lineBreakLength(text, i)) {
            lines.emplace_back(lyricstext::trimBlanks(line));
            line.clear();
            i += n;
            continue;
        }
        line += text[i++];
    }
    // The last line needs no break after it; text that ends in a break yields a final empty line,
    // which matches no key.
    lines.emplace_back(lyricstext::trimBlanks(line));
    return lines;
}

} // namespace

std::string FFMetadataExporter::escapeFFMetadata(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        std::size_t n = lyricstext::lineBreakLength(text, i);
        // One backslash goes before the whole character, even if a line break takes several bytes:
        // "a=b;c" becomes "a\=b\;c".
        if (n > 0 || c == '\\' || c == '=' || c == ';' || c == '#')
            out += '\\';
        n = std::max<std::size_t>(n, 1);
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string FFMetadataExporter::unescapeFFMetadata(std::string_view text) {
    // A backslash takes the next byte literally; the bytes of a multi-byte escaped character follow.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

std::string FFMetadataExporter::exportText(const ChapterList& chapters) {
    std::string out = ";FFMETADATA1\n";
    const auto& list = chapters.chapters();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Chapter& c = list[i];
        // FFmpeg reads START, END and the title in that order and takes a missing END's line for the
        // END, losing the title; so a chapter without end ends where the next one starts, the last
        // one where it starts.
        AudioTimestamp end =
            c.end().value_or(i + 1 < list.size() ? std::max(c.start(), list[i + 1].start()) : c.start());
        out += fmt::format("\n[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\n",
                           chaptertext::milliseconds(c.start()), chaptertext::milliseconds(end));
        out += "title=" + escapeFFMetadata(c.title()) + "\n";
    }
    return out;
}

double FFMetadataExporter::parseTimebase(std::string_view value) {
    auto pieces = subtitle::splitDroppingEmpty(value, '/');
    if (pieces.size() == 2) {
        auto num = lyricstext::parseDecimalDouble(pieces[0]);
        auto den = lyricstext::parseDecimalDouble(pieces[1]);
        // The test on the denominator rules out division by zero; a value that is not two numbers
        // falls through to milliseconds. "1/1000" gives 0.001.
        if (num && den && *den > 0)
            return *num / *den;
    }
    return 0.001;
}

// Stores raw units and the factor apart, so TIMEBASE may come before or after START and END. A
// repeated key overwrites the earlier one and unknown keys are ignored. The offsets are the
// lengths of the prefixes and must change with them.
void FFMetadataExporter::parseChapterLine(std::string_view line, ChapterState& state) {
    if (startsWith(line, "TIMEBASE="))
        state.timebaseFactor = parseTimebase(line.substr(9));
    else if (startsWith(line, "START="))
        state.start = lyricstext::parseDecimalInteger(line.substr(6));
    else if (startsWith(line, "END="))
        state.end = lyricstext::parseDecimalInteger(line.substr(4));
    else if (startsWith(line, "title="))
        state.title = unescapeFFMetadata(line.substr(6));
}

Chapter FFMetadataExporter::makeChapter(const ChapterState& state) {
    if (!state.start)
        throw ExportError::invalidFormat("Missing START in chapter section.");
    // Units become seconds only here, once the whole section is read: START=5000 at 0.001 gives 5
    // s.
    auto seconds = [&](std::int64_t units) {
        return AudioTimestamp(static_cast<double>(units) * state.timebaseFactor);
    };
    std::optional<AudioTimestamp> end;
    if (state.end)
        end = seconds(*state.end);
    return Chapter(seconds(*state.start), state.title.value_or(""), end);
}

ChapterList FFMetadataExporter::importChapters(std::string_view text) {
    chaptertext::requireUTF8(text);
    ChapterList list;
    std::optional<ChapterState> section;
    for (const std::string& line : escapedLines(text)) {
        if (line == "[CHAPTER]") {
            if (section)
                list.append(makeChapter(*section));
            // A fresh state keeps values of the previous section, its timebase included, from
            // leaking into this one.
            section = ChapterState{};
        } else if (section) {
            parseChapterLine(line, *section);
        }
    }
    // No marker follows the last section, so it is closed here.
    if (section)
        list.append(makeChapter(*section));
    return list;
}

} // namespace DurudEzovoz
