/*
 * Checks how a filename template is rendered from a track and its tags, and how any text is then
 * turned into a usable file name. Rendering fills in placeholders and leaves other text as
 * written, so stray separators and forbidden characters pass through it and are dealt with by the
 * sanitizer afterwards. Most tests are tables of input and exact expected bytes, because length
 * limits and names that are not UTF-8 are counted in bytes, not characters.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "KestruneCore/Services/Renaming/FilenameTemplate.h"
#include "KestruneSupport/Unicode.h"

using namespace KestruneCore;

namespace {

Track trackNamed(const std::string& path) {
    Track t;
    t.fingerprint.absolutePath = path;
    return t;
}

// The count is in copies, not bytes: 101 copies of a two-byte letter give 202 bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(FilenameTemplate, RendersPlaceholdersAndLeavesTheRestAsWritten) {
    Track t = trackNamed("/Music/01 Original.Name.mp3");
    t.bpm = 127.5;
    t.key = MusicalKey(6, MusicalMode::minor);
    t.grade = QualityGrade::failed;
    ReadTags tags;
    tags.title = "  Song  ";
    tags.artist = "Artist";
    tags.album = "Album";
    tags.year = 1999;
    tags.genre = "House";
    struct Case {
        std::string templ, expected;
    };
    // Unknown, empty, wrongly cased and unclosed placeholders stay as literal text. In the doubled
    // braces only the inner pair is a placeholder, so the outer pair survives around the title,
    // which is also trimmed of its spaces.
    const std::vector<Case> cases = {
        {"{artist} - {title} - {bpm}", "Artist - Song - 128"},
        {"{album} {year} {genre} {bpm.1} {camelot} {key} {grade}", "Album 1999 House 127.5 11A F# minor F"},
        {"{originalname}", "01 Original.Name"},
        {"{{title}}", "{Song}"},
        {"{} {Title} {nope} {title", "{} {Title} {nope} {title"},
        {"a}b{title}", "a}bSong"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilenameTemplate{c.templ}.render(t, tags), c.expected) << c.templ;

    // A title of spaces counts as missing and falls back to the file name without its extension.
    // Other missing values become empty text while the separators around them stay, which is why
    // the results may begin or end with a dash.
    Track bare = trackNamed("/Music/Fallback.flac");
    ReadTags blank;
    blank.title = "   ";
    EXPECT_EQ(FilenameTemplate{"{artist} - {title}"}.render(bare, blank), " - Fallback");
    EXPECT_EQ(FilenameTemplate{"{title} - {bpm} - {camelot}"}.render(bare, blank), "Fallback -  - ");
    EXPECT_EQ(FilenameTemplate{"{year}{album}{genre}{grade}"}.render(bare, blank), "");
    // 126.5 tells the rounding modes apart: half to even would give 126, while 127.5 in the table
    // gives 128 either way.
    bare.bpm = 126.5;
    EXPECT_EQ(FilenameTemplate{"{bpm}"}.render(bare, blank), "127");
    // Rounding carries into the whole part, and the zero after the point is kept.
    bare.bpm = 127.96;
    EXPECT_EQ(FilenameTemplate{"{bpm.1}"}.render(bare, blank), "128.0");
    EXPECT_EQ(FilenameTemplatePresets::all[2].templateText, std::string("{title} - {bpm} - {camelot}"));
    EXPECT_EQ(FilenameTemplatePresets::availablePlaceholders.size(), 11u);
}

TEST(FilenameTemplate, DecimalPointDoesNotFollowTheProcessLocale) {
    // The name is copied because a later setlocale call may overwrite the string that the returned
    // pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed (scripts/install-deps generates it)";
    Track t = trackNamed("/a.mp3");
    t.bpm = 127.96;
    const std::string rendered = FilenameTemplate{"{bpm.1}"}.render(t, {});
    // The locale belongs to the whole process, so it is put back before the check and later tests
    // do not run with a decimal comma.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(rendered, "128.0");
}

TEST(FilenameSanitizer, MakesSafeNamesOfAnyText) {
    struct Case {
        std::string in, expected;
    };
    // Dashes standing apart at either end are dropped, but dashes attached to text stay, so "-x-"
    // is unchanged. A combining accent after a replaced slash disappears with it. The last row is
    // exactly 200 bytes, the longest name left whole.
    const std::vector<Case> cases = {
        {" - Title", "Title"},
        {"Title -  - ", "Title"},
        {"AC/DC: Live?", "AC-DC- Live-"},
        {"a - - b", "a - b"},
        {"a---b", "a-b"},
        {"a\tb", "a-b"},
        {"a\r\nb", "a-b"},
        {"...", ""},
        {"   ", ""},
        {"-", ""},
        {"- - - x - - -", "x"},
        {"-x-", "-x-"},
        {"a\u00a0\u2003 b", "a b"},
        {"#&'\u00e9\U0001F3B5\x7f", "#&'\u00e9\U0001F3B5\x7f"},
        {"/\u0301x", "-x"},
        {repeat("a", 200), repeat("a", 200)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilenameSanitizer::sanitize(c.in), c.expected) << c.in;

    // The ellipsis takes 3 of the 200 bytes. The other 197 are split about two to one: 131 from
    // the start and 66 from the end, where 300 - 234 = 66.
    const std::string ascii300 = repeat("abcdefghij", 30);
    EXPECT_EQ(FilenameSanitizer::sanitize(ascii300),
              ascii300.substr(0, 131) + "\u2026" + ascii300.substr(234));
    EXPECT_EQ(FilenameSanitizer::sanitize(ascii300).size(), 200u);
    const std::string cut201 = FilenameSanitizer::sanitize(repeat("a", 201));
    EXPECT_LE(cut201.size(), 200u);
    EXPECT_NE(cut201.find("\u2026"), std::string::npos);
    // No letter may be cut in half. The 131 bytes for the start hold 65 whole letters, or 130
    // bytes, so the result is 130 + 3 + 66 = 199 bytes.
    const std::string twoByte = repeat("\u00e9", 101); // 202 bytes
    EXPECT_EQ(FilenameSanitizer::sanitize(twoByte), repeat("\u00e9", 65) + "\u2026" + repeat("\u00e9", 33));
    EXPECT_EQ(FilenameSanitizer::sanitize(twoByte).size(), 199u);
    EXPECT_EQ(FilenameSanitizer::sanitize(KestruneSupport::toNFD("Caf\u00e9 D\u00e9j\u00e0")),
              "Caf\u00e9 D\u00e9j\u00e0");
}

TEST(FilenameTemplate, TheOriginalNameKeepsBytesThatAreNotUTF8) {
    // Latin-1 names from old rips and a stray continuation byte: the bytes stay as they are, while
    // the text around them is still made safe (NFC, "/" and ":" replaced, runs merged).
    struct Case {
        std::string file, templ, expected;
    };
    // Some literals are split after a hex escape because a following letter such as "b" or "C"
    // would be read as another hex digit.
    const std::vector<Case> cases = {
        {"/Music/Caf\xE9 del Mar.mp3", "{originalname}", "Caf\xE9 del Mar"},
        {"/Music/Bj\xF6rk - J\xF3ga.flac", "{originalname} - {bpm}", "Bj\xF6rk - J\xF3ga - 120"},
        {"/Music/a\x80"
         "b:c.mp3",
         "{originalname}",
         "a\x80"
         "b-c"},
        {"/Music/\xE9"
         "Cafe\xCC\x81 x.mp3",
         "{originalname}",
         "\xE9"
         "Caf\u00e9 x"},
        {"/Music/Chanson d'\xE9t\xE9.wav", "{originalname}  --  x", "Chanson d'\xE9t\xE9 - x"},
    };
    for (const Case& c : cases) {
        Track t = trackNamed(c.file);
        t.bpm = 120.0;
        EXPECT_EQ(FilenameSanitizer::sanitize(FilenameTemplate{c.templ}.render(t, {})), c.expected) << c.file;
    }
    // Shortened in the middle, an escaped byte counts as the one byte it is.
    const std::string name = repeat("\xE9", 150) + repeat("a", 150);
    // Of the 300 bytes, about 131 remain at the start and 66 at the end, so 120 and 60 are loose
    // bounds. Counting each odd byte as three would leave far fewer at the start.
    const std::string cut = FilenameSanitizer::sanitize(name);
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.starts_with(repeat("\xE9", 120))) << cut;
    EXPECT_TRUE(cut.ends_with(repeat("a", 60))) << cut;
    EXPECT_EQ(cut.find("\xEF\xBF\xBD"), std::string::npos); // no U+FFFD
}

TEST(FilenameTemplate, LibraryTagsFillTheTagPlaceholders) {
    Track t = trackNamed("/Music/take 3.ogg");
    t.tags.title = "Nightfall";
    t.tags.artist = "Aurel";
    t.tags.album = "Dusk";
    t.tags.year = 2019;
    t.tags.genre = "Techno";
    // The renderer takes its tag values from the second argument, so libraryTags has to carry the
    // track's stored tags over to it.
    EXPECT_EQ(FilenameTemplate{"{artist} - {title} ({album}, {year}, {genre})"}.render(
                  t, FilenameTemplate::libraryTags(t)),
              "Aurel - Nightfall (Dusk, 2019, Techno)");
    // Without stored tags the title is still the file's name.
    EXPECT_EQ(
        FilenameTemplate{"{title}"}.render(trackNamed("/Music/take 3.ogg"),
                                           FilenameTemplate::libraryTags(trackNamed("/Music/take 3.ogg"))),
        "take 3");
}

} // namespace
