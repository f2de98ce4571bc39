/*
 * Turns chapters into cue sheet tracks and back. Writing puts the optional disc lines first, then
 * one FILE line, then the tracks numbered from 1. Reading goes line by line and holds the last
 * quoted title until an INDEX 01 line with a readable time makes a chapter of it. Ends and links
 * are not written, and times are cut to 1/75 second frames, so a round trip can shift a start
 * slightly.
 */
#include "DurudEzovoz/Exporter/CueSheetExporter.h"

#include <algorithm>
#include <cmath>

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

std::string cueQuoted(std::string_view value) {
    std::string v = chaptertext::blankLineBreaks(value);
    std::replace(v.begin(), v.end(), '"', '\'');
    return "\"" + v + "\"";
}

// "WAVE" for .wav, "MP3" without an extension, otherwise the extension in upper case.
std::string fileType(std::string_view fileName) {
    // Only the part after the last slash is searched, so a dot in a folder name is not taken for
    // an extension: "v1.2/track" gives "MP3".
    auto slash = fileName.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    auto dot = last.find_last_of('.');
    std::string ext(dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (ext == "WAV")
        return "WAVE";
    return ext.empty() ? "MP3" : ext;
}

} // namespace

std::string CueSheetExporter::formatCueTimestamp(AudioTimestamp time) {
    // Throws for a time out of range, which also keeps the cast to an integer below within its
    // limits.
    chaptertext::milliseconds(time);
    double t = time.timeInterval();
    double whole = std::trunc(t);
    auto s = static_cast<std::int64_t>(whole);
    // Frames are rounded but stay within 0 to 74: 61.5 s has 37.5 frames and gives "01:01:38",
    // while 59.999 s would round to 75 and is held at "00:59:74". Minutes are not carried into
    // hours, so 3700 s gives "61:40:00".
    std::int64_t ff = std::min<std::int64_t>(static_cast<std::int64_t>(std::round((t - whole) * 75)), 74);
    return fmt::format("{:02d}:{:02d}:{:02d}", s / 60, s % 60, ff);
}

std::string CueSheetExporter::exportText(const ChapterList& chapters,
                                         const std::optional<AudioMetadata>& metadata,
                                         const std::optional<std::string>& audioFilename) {
    std::string out;
    if (metadata && metadata->title)
        out += "TITLE " + cueQuoted(*metadata->title) + "\n";
    if (metadata && metadata->artist)
        out += "PERFORMER " + cueQuoted(*metadata->artist) + "\n";
    std::string fileName = audioFilename.value_or("audio.mp3");
    // The same name serves for the quoted value and the type, so the default name yields "MP3".
    out += "FILE " + cueQuoted(fileName) + " " + fileType(fileName) + "\n";
    std::size_t n = 0;
    for (const Chapter& c : chapters) {
        out += fmt::format("  TRACK {:02d} AUDIO\n", ++n);
        out += "    TITLE " + cueQuoted(c.title()) + "\n";
        out += "    INDEX 01 " + formatCueTimestamp(c.start()) + "\n";
    }
    return out;
}

std::optional<AudioTimestamp> CueSheetExporter::parseCueTimestamp(std::string_view text) {
    auto pieces = subtitle::splitDroppingEmpty(text, ':');
    if (pieces.size() != 3)
        return std::nullopt;
    double v[3];
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = lyricstext::parseDecimalInteger(pieces[i]);
        if (!n)
            return std::nullopt;
        v[i] = static_cast<double>(*n);
    }
    // Worked in doubles, so the frames keep their fraction and large minutes cannot overflow an
    // integer: "00:02:15" gives 2 + 15/75 = 2.2 s.
    return AudioTimestamp(v[0] * 60 + v[1] + v[2] / 75);
}

ChapterList CueSheetExporter::parse(std::string_view text) {
    chaptertext::requireUTF8(text);
    ChapterList list;
    std::optional<std::string> pendingTitle;
    for (const std::string& line : chaptertext::trimmedLines(text)) {
        if (line.empty() || startsWith(line, "REM "))
            continue;
        if (startsWith(line, "TITLE")) {
            auto open = line.find('"');
            // With no opening quote the npos is carried over, so a TITLE line without a quoted
            // value leaves the pending title as it was.
            auto close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close != std::string::npos)
                pendingTitle = line.substr(open + 1, close - open - 1);
        } else if (startsWith(line, "INDEX 01")) {
            // Nine characters cover "INDEX 01" and the blank after it; the length test keeps
            // substr from throwing on a shorter line.
            std::string_view rest = line.size() > 9 ? std::string_view(line).substr(9) : std::string_view();
            auto time = parseCueTimestamp(lyricstext::trimBlanks(rest));
            if (!time)
                continue;
            // The fallback number counts the chapters made so far, so an untitled track after two
            // chapters is "Track 3".
            std::string title = pendingTitle ? *pendingTitle : fmt::format("Track {}", list.count() + 1);
            list.append(Chapter(*time, std::move(title)));
            // Cleared so that a following track without a title does not take over this one.
            pendingTitle.reset();
        }
    }
    if (list.isEmpty())
        throw ExportError::invalidData("No valid tracks found in Cue Sheet input.");
    return list;
}

} // namespace DurudEzovoz
