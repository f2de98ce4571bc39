#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "App/Library/SortKey.h"

namespace {

int sign(int c) {
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The dense ranks of the texts by the collator's keys alone: the order the faster ranking must keep.
std::vector<int> collatorRanks(const std::vector<std::string>& texts) {
    std::vector<std::string> keys;
    for (const auto& t : texts)
        keys.push_back(localizedStandardSortKey(t));
    std::vector<std::size_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<int> ranks(texts.size());
    int rank = -1;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || keys[order[i]] != keys[order[i - 1]])
            ++rank;
        ranks[order[i]] = rank;
    }
    return ranks;
}

// Texts of every kind a track name holds: ASCII letters in either case, numbers with and without
// leading zeros, punctuation and symbols, the dashes the names are joined with, and characters
// the plain keys leave to the collator (diacritics, other quotes, other scripts, controls).
const std::vector<std::string> kTexts = {
    "",
    " ",
    "a",
    "A",
    "b",
    "ab",
    "Ab",
    "a b",
    "a-b",
    "a_b",
    "a.b",
    "a'b",
    "a\u2019b",
    "a\u2014b",
    "a \u2014 b",
    "a \u2013 b",
    "a--b",
    "2A",
    "11A",
    "02A",
    "2a",
    "1",
    "01",
    "001",
    "0",
    "00",
    "9",
    "10",
    "100",
    "99999999999999999999",
    "100000000000000000000",
    "Track 2",
    "Track 10",
    "track 10",
    "Track 10 (Remix)",
    "Track10",
    "Track #10",
    "$100",
    "&",
    "@home",
    "(intro)",
    "[intro]",
    "{intro}",
    "~tilde",
    "^caret",
    "`grave",
    "|bar",
    "\\back",
    "/slash",
    "*star",
    "+plus",
    "<less",
    "=equal",
    ">more",
    "%pct",
    "\"quoted\"",
    "!bang",
    "?what",
    ";semi",
    ":colon",
    ",comma",
    "cafe",
    "caf\u00E9",
    "Caf\u00E9",
    "CAFE",
    "cafes",
    "\u00DCber",
    "Uber",
    "uber",
    "Ubers",
    "se\u00F1al",
    "senal",
    "Stra\u00DFe",
    "Strasse",
    "\u00C6on",
    "Aeon",
    "\u00D8ya",
    "Oya",
    "\u65E5\u672C",
    "\u0416\u0443\u043A",
    "tab\there",
    "bell\x07here",
    "Artist \u2014 Title \u2014 128 \u2014 8A",
    "Artist \u2014 Title \u2014 128 \u2014 11A",
    "Artist \u2014 Title \u2014 96 \u2014 8A",
    "artist \u2014 title \u2014 128 \u2014 8a",
    "Art\u00EFst \u2014 Title \u2014 128 \u2014 8A",
};

TEST(SortKey, PlainKeysOrderAsTheCollatorDoes) {
    std::vector<std::pair<std::string, std::string>> plain; // text, plain key
    for (const auto& t : kTexts)
        if (auto key = plainTextSortKey(t))
            plain.emplace_back(t, *key);
    // Plain are the texts of printable ASCII, accented Latin-1 letters and the two dashes.
    for (const char* text :
         {"Artist \u2014 Title \u2014 128 \u2014 8A", "", "CAF\u00C9 \u00FCber \u00F1 \u00FF"})
        EXPECT_TRUE(plainTextSortKey(text)) << text;
    for (const char* other : {"a\u2019b", "tab\there", "bell\x07here", "\u65E5\u672C", "\xFF", "\xC3",
                              "Stra\u00DFe", "\u00C6on", "\u00D8ya", "e\u0301", "\u00D7"})
        EXPECT_FALSE(plainTextSortKey(other)) << other;
    ASSERT_GT(plain.size(), 70u);
    for (const auto& [a, keyA] : plain) {
        const std::string collatedA = localizedStandardSortKey(a);
        for (const auto& [b, keyB] : plain) {
            const std::string collatedB = localizedStandardSortKey(b);
            EXPECT_EQ(sign(keyA.compare(keyB)), sign(collatedA.compare(collatedB)))
                << "\"" << a << "\" vs \"" << b << "\"";
        }
    }
}

TEST(SortKey, RanksAreTheCollatorsForAnyMixOfTexts) {
    EXPECT_EQ(localizedStandardRanks(kTexts), collatorRanks(kTexts));
    EXPECT_TRUE(localizedStandardRanks({}).empty());
    // All plain, none plain, one of each.
    const std::vector<std::vector<std::string>> lists = {
        {"b", "A", "a", "10", "9"}, {"\u00E9", "\u00C9", "\u00FC"}, {"\u00E9", "e"}};
    for (const auto& list : lists)
        EXPECT_EQ(localizedStandardRanks(list), collatorRanks(list));

    // Names of random fragments, as a library's are: repeats, numbers, mixed case, accents.
    const std::vector<std::string> fragments = {"a",  "B",        "c", "\u00E9", "E",      "\u00DC", "u",
                                                " ",  " \u2014 ", "-", "'",      "\u2019", "0",      "7",
                                                "12", "007",      "(", ")",      ".",      "\u00DF"};
    std::mt19937 rng(7);
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < length; ++k)
            name += fragments[rng() % fragments.size()];
        names.push_back(name);
    }
    EXPECT_EQ(localizedStandardRanks(names), collatorRanks(names));
}

} // namespace
