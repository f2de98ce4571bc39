/*
 * Checks how a musical key is built, named, stored and parsed. The constructor wraps a root of any
 * size into 0 to 11, and the Camelot code, display name and tag text follow from that root and the
 * mode. JSON reading is stricter than the constructor and refuses roots outside the range. Free
 * text goes through musicalKeyTagText, which gives no value when it cannot read a key.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Models/MusicalKey.h"

using namespace KestruneCore;

TEST(MusicalKey, CamelotTableAndNames) {
    struct Row {
        int root;
        const char* name;
        const char* major;
        const char* minor;
    };
    const Row rows[] = {
        {0, "C", "8B", "5A"},  {1, "C#", "3B", "12A"}, {2, "D", "10B", "7A"},  {3, "D#", "5B", "2A"},
        {4, "E", "12B", "9A"}, {5, "F", "7B", "4A"},   {6, "F#", "2B", "11A"}, {7, "G", "9B", "6A"},
        {8, "G#", "4B", "1A"}, {9, "A", "11B", "8A"},  {10, "A#", "6B", "3A"}, {11, "B", "1B", "10A"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const MusicalKey major(r.root, MusicalMode::major);
        const MusicalKey minor(r.root, MusicalMode::minor);
        EXPECT_EQ(major.camelot(), r.major);
        EXPECT_EQ(minor.camelot(), r.minor);
        EXPECT_EQ(major.displayName(), std::string(r.name) + " major");
        EXPECT_EQ(minor.displayName(), std::string(r.name) + " minor");
        // A relative minor (three semitones below) shares the Camelot number.
        const MusicalKey relative(r.root - 3, MusicalMode::minor);
        // Drops the closing letter and compares the number, which may have two digits. For C
        // major, "8B", the relative root is 0 - 3, which wraps to 9, and A minor is "8A".
        std::string a = relative.camelot(), b = major.camelot();
        EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
    }
}

TEST(MusicalKey, RootIsNormalised) {
    struct Row {
        std::int64_t given;
        std::int64_t root;
    };
    // The C++ remainder keeps the sign of the dividend, so negative roots need 12 added: -25 % 12
    // is -1, which becomes 11. INT64_MIN % 12 is -8, which becomes 4; negating that value first
    // would overflow.
    const Row rows[] = {{12, 0},
                        {13, 1},
                        {-1, 11},
                        {-12, 0},
                        {-13, 11},
                        {24, 0},
                        {-25, 11},
                        {INT64_MIN, (INT64_MIN % 12) + 12},
                        {INT64_MAX, INT64_MAX % 12}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.given);
        const MusicalKey key(r.given, MusicalMode::minor);
        EXPECT_EQ(key.root(), r.root);
        EXPECT_NE(key.camelot(), "?");
    }
    EXPECT_EQ(MusicalKey(13, MusicalMode::major).displayName(), "C# major");
    EXPECT_EQ(MusicalKey(13, MusicalMode::major).camelot(), "3B");
    EXPECT_EQ(MusicalKey(-1, MusicalMode::minor).displayName(), "B minor");
    EXPECT_EQ(MusicalKey(-1, MusicalMode::minor).camelot(), "10A");
    EXPECT_EQ(MusicalKey(12, MusicalMode::minor), MusicalKey(0, MusicalMode::minor));
    EXPECT_NE(MusicalKey(0, MusicalMode::major), MusicalKey(0, MusicalMode::minor));
}

TEST(MusicalKey, JsonRoundTripAndStrictReading) {
    const MusicalKey aMinor(9, MusicalMode::minor);
    const KestruneSupport::OrderedJson j = aMinor;
    EXPECT_EQ(j.dump(), R"({"root":9,"mode":"minor"})");
    EXPECT_EQ(j.get<MusicalKey>(), aMinor);
    // Key order does not matter and unknown keys are ignored.
    EXPECT_EQ(KestruneSupport::Json::parse(R"({"mode":"major","root":2,"extra":true})").get<MusicalKey>(),
              MusicalKey(2, MusicalMode::major));

    // Roots 12 and -1 are errors here, although the constructor would wrap them to 0 and 11. Mode
    // names are case-sensitive.
    for (const char* bad : {R"({"mode":"minor"})", R"({"root":9})", R"({"root":"9","mode":"minor"})",
                            R"({"root":9,"mode":"Minor"})", R"({"root":12,"mode":"minor"})",
                            R"({"root":-1,"mode":"minor"})", R"({"root":9.5,"mode":"minor"})", "[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(KestruneSupport::Json::parse(bad).get<MusicalKey>(), DecodingError);
    }
}

TEST(KeyResult, MemberwiseEquality) {
    const KeyResult a{
        MusicalKey(9, MusicalMode::minor), AnalysisConfidence::high, 0.8, std::nullopt, 0.5, -3};
    KeyResult b = a;
    EXPECT_EQ(a, b);
    // Filling the empty second-best key is enough to make the results differ.
    b.secondBest = MusicalKey(0, MusicalMode::major);
    EXPECT_NE(a, b);
}

TEST(MusicalKey, TagTextIsTheShortFormOfAtMostThreeCharacters) {
    // Tag text spells most black keys as flats, while displayName uses sharps: root 1 is "Db" here
    // and "C# major" there. Only F# keeps its sharp.
    const char* major[] = {"C", "Db", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
    for (int root = 0; root < 12; ++root) {
        const std::string m = MusicalKey(root, MusicalMode::major).tagText();
        const std::string n = MusicalKey(root, MusicalMode::minor).tagText();
        EXPECT_EQ(m, major[root]);
        EXPECT_EQ(n, std::string(major[root]) + "m");
        // The longest form is a letter, an accidental and "m", as in "Abm".
        EXPECT_LE(n.size(), 3u);
    }
}

TEST(MusicalKey, WrittenKeysBecomeTheTagForm) {
    // Case, outer blanks and the flat sign are normalised, and a bare letter means major. The
    // accidental is kept as written, so "A#m" does not turn into "Bbm".
    const std::pair<const char*, const char*> rows[] = {
        {"E major", "E"}, {"E minor", "Em"},       {"f# minor", "F#m"}, {"Bbmin", "Bbm"}, {"Em", "Em"},
        {" A#m ", "A#m"}, {"D\u266D major", "Db"}, {"G maj", "G"},      {"C", "C"},
    };
    for (const auto& [text, tag] : rows)
        EXPECT_EQ(musicalKeyTagText(text), std::optional<std::string>(tag)) << text;
    // Unknown note letters, Camelot codes, other modes and a mode without a root give no value.
    for (const char* text : {"", "H minor", "8A", "E dorian", "minor"})
        EXPECT_EQ(musicalKeyTagText(text), std::nullopt) << text;
}
