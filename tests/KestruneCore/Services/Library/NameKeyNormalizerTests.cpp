#include <gtest/gtest.h>

#include "KestruneCore/Services/Library/NameKeyNormalizer.h"

using namespace KestruneCore;

TEST(NameKeyNormalizer, Keys) {
    struct Row {
        std::optional<std::string> artist;
        std::optional<std::string> title;
        std::optional<std::string> key;
    };
    const Row rows[] = {
        {"Beyonc\u00e9 feat. Jay-Z", "Crazy In Love (Remastered)", "beyonce|crazy in love remastered"},
        {"Artist", "Song (feat. Someone) [Extended Mix]", "artist|song extended mix"},
        {"Artist", "Track [ft. X]", "artist|track"},
        {"Daft Punk ft Pharrell", "Song", "daft punk|song"},
        {"Left Behind", "Lift", "left behind|lift"},
        {"AC/DC", "T.N.T.", "ac dc|t n t"},
        {"Guns N' Roses", "x", "guns n' roses|x"},
        {"Guns N\u2019 Roses", "x", "guns n roses|x"},
        {"Simon & Garfunkel", "x", "simon & garfunkel|x"},
        {"Sigur R\u00f3s", "x", "sigur ros|x"},
        {"Sigur Ro\u0301s", "x", "sigur ros|x"},
        {"\u2605\u2605", "Crazy In Love", "|crazy in love"},
        {"Artist", "\u6771\u4eac", "artist|"},
        {"   ", "Song", "|song"},
        {"A|B", "C", "a|b|c"},
        {"", "Song", std::nullopt},
        {std::nullopt, "Song", std::nullopt},
        {"Artist", "", std::nullopt},
        {"Artist", std::nullopt, std::nullopt},
        // The credit word must end at a word boundary and follow white space.
        {"Featurette", "Software", "featurette|software"},
        {"Artist", "Song featuring Guest (Remix)", "artist|song"},
        {"Artist", "Song (Featuring Guest)", "artist|song"},
        {"Artist", "Song (ftw mix)", "artist|song ftw mix"},
        {"Artist", "(feat. X) Song", "artist|song"},
        {"Artist", "Song FEAT. X", "artist|song"},
        // Tabs, line breaks and runs of blanks become single spaces; the ends are trimmed.
        {"  Some\tArtist  ", "Song\nTitle", "some artist|song title"},
        {"Artist", "Song\u00a0\u00a0Two", "artist|song two"},
        // Case is folded after accents, with full Unicode lower-casing.
        {"\u00c9MILIE", "\u0130stanbul", "emilie|istanbul"},
        {"M\u00f8ller", "\u0141\u00f3d\u017a", "moller|lodz"},
        {"Stra\u00dfe", "x", "stra e|x"},
        {"Artist", "Rock'n'Roll 99", "artist|rock'n'roll 99"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.artist.value_or("<none>") + " / " + r.title.value_or("<none>"));
        EXPECT_EQ(NameKeyNormalizer::key(r.artist, r.title), r.key);
    }
}

TEST(NameKeyNormalizer, UnbracketedCreditStopsAtALineBreak) {
    // "." does not cross a line break and "$" needs the end of the text, so a credit on an
    // earlier line is left alone (and its punctuation becomes a blank).
    EXPECT_EQ(NameKeyNormalizer::normalize("Song feat. X\nMore"), "song feat x more");
    EXPECT_EQ(NameKeyNormalizer::normalize("Song\nMore feat. X"), "song more");
}

TEST(NameKeyNormalizer, OutputAlphabet) {
    const std::string samples[] = {"\u00bfQu\u00e9? \u00a1S\u00ed! \u2014 \u00c5ngstr\u00f6m \u00e6 \u0153",
                                   "\xF0\x9F\x8E\xB5 Emoji \xF0\x9F\x8E\xB6", "Tab\there | bar",
                                   "\xff\xfe invalid"};
    for (const auto& s : samples) {
        const auto n = NameKeyNormalizer::normalize(s);
        SCOPED_TRACE(n);
        for (char c : n)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '&' || c == '\'' ||
                        c == '|' || c == ' ');
        EXPECT_EQ(n.find("  "), std::string::npos);
        if (!n.empty()) {
            EXPECT_NE(n.front(), ' ');
            EXPECT_NE(n.back(), ' ');
        }
    }
}
