// Export then import in every readable chapter format: titles come back except for each format's
// own changes, starts to the format's precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "DurudEzovoz/Exporter/ChapterExporter.h"
#include "tests/DurudEzovoz/Exporter/ChapterTestSupport.h"

using namespace DurudEzovoz;
using ChapterTest::chapters;

namespace {

// Each title holds something that at least one format escapes, replaces or drops. The vt/ff title
// is split into several literals because a hex escape would otherwise swallow the letters f and e
// that follow it.
const std::vector<std::string> kTitles = {
    "He said \"hi\" and 'bye'",
    "Tom & Jerry <live> > all",
    "back\\slash = equals; semi # hash",
    "ends in backslash\\",
    "tab\tinside",
    "control\x01\x1B\x7F chars",
    "emoji \xF0\x9F\x8E\xA7\xF0\x9F\x94\xA5 \xE2\x80\x94 done",
    "line\nbreak",
    "crlf\r\nbreak",
    "lone\rcr",
    "unicode\xE2\x80\xA8separator\xC2\x85next",
    "vt\x0B"
    "ff\x0C"
    "end",
    "[CHAPTER]",
    "title=START=0",
    "\"",
};

// Values near rounding edges: 0.0004 falls to 0 ms, and 59.9996 rounds up to 60000 ms, over a
// minute's end. In a cue sheet 0.9996 * 75 = 74.97 would round to frame 75, so the cap is tested
// too.
const std::vector<double> kStarts = {0, 0.0004, 0.0005, 1.2345, 59.9996, 3723.4567, 360000, 360000.999};

bool isLineBreak(std::string_view s, std::size_t i, std::size_t& len) {
    // CRLF must be tried before a lone CR, or it would count as two breaks and give two blanks.
    // len is in bytes and is set just when a break is found.
    for (std::string_view b :
         {"\r\n", "\n", "\r", "\x0B", "\x0C", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (s.substr(i, b.size()) == b) {
            len = b.size();
            return true;
        }
    return false;
}

std::string blanked(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        if (isLineBreak(s, i, len)) {
            out += ' ';
            i += len;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// What each format gives back for a title.
std::string expectedTitle(ExportFormat format, const std::string& title) {
    switch (format) {
    case ExportFormat::mp4chaps: {
        std::string t = blanked(title); // leading and trailing blanks are trimmed by the reader
        // For a title of nothing but blanks, find_first_not_of gives npos and this erases it all;
        // in the next line npos + 1 wraps to 0, which is valid on the empty string.
        t.erase(0, t.find_first_not_of(" \t"));
        t.erase(t.find_last_not_of(" \t") + 1);
        return t;
    }
    case ExportFormat::cueSheet: {
        std::string t = blanked(title);
        std::replace(t.begin(), t.end(), '"', '\'');
        return t;
    }
    case ExportFormat::podloveXML: {
        std::string t;
        // The cast matters: where char is signed, UTF-8 bytes from 0x80 up are negative, would
        // pass as below 0x20 and be dropped.
        for (char c : title)
            if (!(static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'))
                t += c;
        return t;
    }
    default:
        return title;
    }
}

std::int64_t expectedMilliseconds(ExportFormat format, double start) {
    if (format != ExportFormat::cueSheet)
        return static_cast<std::int64_t>(std::round(start * 1000));
    double whole = std::trunc(start);
    // 1.2345 s gives 0.2345 * 75 = 17.59, so frame 18, which is 0.24 s and 1240 ms. Frames stop at
    // 74, so 59.9996 comes back as 59987 ms.
    double frames = std::min(std::round((start - whole) * 75), 74.0);
    return static_cast<std::int64_t>(std::round((whole + frames / 75) * 1000));
}

} // namespace

TEST(ChapterRoundTrip, TitlesAndStartsSurviveEveryReadableFormat) {
    ChapterList list;
    for (std::size_t i = 0; i < kTitles.size(); ++i) {
        // There are fewer starts than titles, so they repeat from 0 at the ninth chapter. The list
        // is therefore unsorted, and an importer that sorted by start would fail below.
        double start = kStarts[i % kStarts.size()];
        list.append(Chapter(AudioTimestamp(start), kTitles[i], AudioTimestamp(start + 0.25),
                            URL::parse("https://example.org/c?" + std::to_string(i) + "&x=/y")));
    }
    // Formats come from the library's own list, so a new readable one is tested here at once and
    // needs a case in expectedTitle if it alters titles.
    for (ExportFormat format : allExportFormats()) {
        if (!supportsImport(format) || format == ExportFormat::lrc || format == ExportFormat::ttml ||
            format == ExportFormat::webvtt || format == ExportFormat::srt)
            continue;
        SCOPED_TRACE(std::string(toString(format)));
        std::string text = ChapterExporter::exportText(list, format);
        ChapterList back = ChapterExporter::importChapters(text, format);
        ASSERT_EQ(back.count(), list.count()) << text;
        bool links = format == ExportFormat::podloveXML || format == ExportFormat::podloveJSON ||
                     format == ExportFormat::podcastNamespace;
        for (std::size_t i = 0; i < list.count(); ++i) {
            EXPECT_EQ(back[i].title(), expectedTitle(format, list[i].title())) << i;
            EXPECT_EQ(ChapterTest::ms(back[i].start()),
                      expectedMilliseconds(format, list[i].start().timeInterval()))
                << i;
            if (format == ExportFormat::ffmetadata)
                EXPECT_EQ(ChapterTest::ms(*back[i].end()), ChapterTest::ms(*list[i].end())) << i;
            else
                EXPECT_FALSE(back[i].end()) << i;
            if (links)
                EXPECT_EQ(back[i].url(), list[i].url()) << i;
            else
                EXPECT_FALSE(back[i].url()) << i;
        }
    }
}
