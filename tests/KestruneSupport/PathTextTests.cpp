#include <gtest/gtest.h>

#include "KestruneSupport/PathText.h"
#include "KestruneSupport/Unicode.h"

namespace fs = std::filesystem;

namespace {

// Every stored text is one line of printable UTF-8 and gives back the very bytes it was made of;
// names that already were such text are kept as they are.
TEST(PathText, AnyBytesRoundTripAndPlainNamesStayAsTheyAre) {
    struct Case {
        const char* name;
        std::string path;
        std::string stored; // empty: kept as it is
    };
    const Case cases[] = {
        {"plain", "/Music/Café Del Mar/01 a b.mp3", ""},
        {"percent sign in a plain name", "/Music/100%25 off.mp3", ""},
        {"relative plain", "sub/a.flac", ""},
        {"Latin-1", "/Music/caf\xE9.mp3", "file:///Music/caf%E9.mp3"},
        {"invalid UTF-8", "/Music/\xFF\xFE\xC0\xAF.mp3", "file:///Music/%FF%FE%C0%AF.mp3"},
        {"a surrogate in UTF-8 form", "/Music/\xED\xA0\x80.mp3", "file:///Music/%ED%A0%80.mp3"},
        {"line feed", "/Music/two\nlines.mp3", "file:///Music/two%0Alines.mp3"},
        {"tab and DEL", "/Music/a\tb\x7F.mp3", "file:///Music/a%09b%7F.mp3"},
        {"blank and hash beside Latin-1", "/M/a #1 \xE9?.mp3", "file:///M/a%20%231%20%E9%3F.mp3"},
        {"relative Latin-1", "caf\xE9.mp3", "file:caf%E9.mp3"},
        {"relative that reads as a URL", "file:x.mp3", "file:file:x.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored = KestruneSupport::storedPathText(c.path);
        EXPECT_EQ(stored, c.stored.empty() ? c.path : c.stored);
        EXPECT_TRUE(KestruneSupport::isValidUTF8(stored));
        EXPECT_EQ(stored.find('\n'), std::string::npos);
        EXPECT_EQ(KestruneSupport::pathFromStoredText(stored).native(), c.path);
    }
}

// What stores held before reads as it was written: only the form the encoding gives is decoded.
TEST(PathText, TextsKeptBeforeReadAsWritten) {
    for (const std::string text : {"/Music/a%20b.mp3", "file:notes.txt", "file:///Music/a b.mp3",
                                   "file://host/a.mp3", "file:///a%zz.mp3", "file:///Music/plain.mp3"})
        EXPECT_EQ(KestruneSupport::pathFromStoredText(text).native(), text) << text;
}

TEST(PathText, DisplayShowsEveryNameOnOneLine) {
    EXPECT_EQ(KestruneSupport::displayPathText("/M/caf\xE9.mp3"), "/M/caf\uFFFD.mp3");
    EXPECT_EQ(KestruneSupport::displayPathText("/M/two\nlines\r.mp3"), "/M/two\u240Alines\u240D.mp3");
    EXPECT_EQ(KestruneSupport::displayPathText("/M/a\x7F"), "/M/a\u2421");
    EXPECT_EQ(KestruneSupport::displayText("Caf\xC3\xA9 \xE2\x80\x94 ok"), "Caf\xC3\xA9 \xE2\x80\x94 ok");
}

} // namespace
