/*
 * Feeds synthesised triads, silence and noise to KeyExtractor and checks the key, scale and
 * strength that come back, the pitch profile behind them and the table of key names. Each check
 * builds a fresh extractor, so no state passes from one signal to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EssentiaBridge/KeyExtractor.h"
#include "tests/support/TempoKeyTestSupport.h"

using EssentiaBridge::KeyExtractor;

TEST(KeyExtractor, SustainedTriadsGiveTheirKey) {
    struct Case {
        // Semitones above C, numbered as in keyName: 9 is A, 3 is Eb. The key is compared as text,
        // so the spelling counts: D# would fail.
        int root;
        bool minor;
        double detuneCents;
        const char* key;
        const char* scale;
    };
    const Case cases[] = {
        {0, false, 0, "C", "major"},  {9, true, 0, "A", "minor"},    {6, false, 0, "F#", "major"},
        {3, true, 0, "Eb", "minor"},  {10, false, 0, "Bb", "major"}, {4, true, 0, "E", "minor"},
        {7, false, 30, "G", "major"}, {1, true, -35, "C#", "minor"}, // off 440 Hz tuning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.scale);
        const auto r =
            KeyExtractor().compute(VelmoraTest::sustainedTriad(c.root, c.minor, 8.0, c.detuneCents));
        EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(r.scale, c.scale);
        EXPECT_GT(r.strength, 0.5);
        EXPECT_LE(r.strength, 1.0);
    }
}

TEST(KeyExtractor, ProfileFollowsTheNotesPlayed) {
    const auto chroma = KeyExtractor().hpcp(VelmoraTest::sustainedTriad(0, false, 4.0));
    // C, E and G stand out; the notes outside the triad stay small.
    for (int pc : {1, 3, 6, 8, 10})
        EXPECT_LT(chroma[pc], 0.2 * chroma[0]) << pc;
    // With C at 1.0, E and G must exceed 0.3 while outside notes stay below 0.2, so the two groups
    // cannot overlap.
    EXPECT_GT(chroma[4], 0.3 * chroma[0]);
    EXPECT_GT(chroma[7], 0.3 * chroma[0]);
}

TEST(KeyExtractor, SilenceGivesNoKeyAndNoiseNoCrash) {
    const auto silent = KeyExtractor().compute(std::vector<float>(5 * 44100, 0.0f));
    EXPECT_EQ(silent.key, "");
    EXPECT_EQ(silent.scale, "");
    EXPECT_EQ(silent.strength, 0.0);
    EXPECT_EQ(KeyExtractor().compute({}).key, "");

    // Noise has no right key, so only the form of the answer is checked.
    const auto noise = KeyExtractor().compute(VelmoraTest::whiteNoise(5.0, 9));
    EXPECT_LE(noise.strength, 1.0);
    if (!noise.key.empty()) {
        EXPECT_TRUE(noise.scale == "major" || noise.scale == "minor");
    }
}

TEST(KeyExtractor, NamesEveryPitchClass) {
    const char* expected[] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    for (int i = 0; i < 12; ++i)
        EXPECT_STREQ(KeyExtractor::keyName(i), expected[i]);
    // Indices wrap both ways: 12 becomes 0, and -1 becomes 11.
    EXPECT_STREQ(KeyExtractor::keyName(12), "C");
    EXPECT_STREQ(KeyExtractor::keyName(-1), "B");
}
