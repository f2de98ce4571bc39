#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

using namespace KestruneCore;

namespace {

UUID uuid(int n) {
    return *UUID::parse(fmt::format("{:08X}-0000-4000-8000-{:012X}", n, n));
}

// `count` distinct hashes start, start+1, ...; extra values appended.
Fingerprint fp(std::uint32_t start, int count, std::vector<std::uint32_t> extra = {}) {
    Fingerprint f;
    f.hashes.resize(static_cast<std::size_t>(count));
    std::iota(f.hashes.begin(), f.hashes.end(), start);
    f.hashes.insert(f.hashes.end(), extra.begin(), extra.end());
    f.sampleRateHz = 44100;
    f.analyzerVersion = AnalyzerVersions::fingerprint;
    return f;
}

DuplicateFindings run(const std::unordered_map<UUID, Fingerprint>& fps,
                      const std::unordered_map<UUID, std::string>& keys = {}, double threshold = 0.85,
                      const std::unordered_set<std::string>& suppressedGroups = {},
                      const std::unordered_set<std::string>& suppressedKeys = {}) {
    return DuplicateFinder::find({}, fps, keys, threshold, suppressedGroups, suppressedKeys);
}

} // namespace

TEST(DuplicateFinder, IdenticalFingerprintsFormOneGroup) {
    const auto r =
        run({{uuid(2), fp(0xABCD0000, 40)}, {uuid(1), fp(0xABCD0000, 40)}, {uuid(3), fp(0x10, 40)}});
    ASSERT_EQ(r.acousticGroups.size(), 1u);
    EXPECT_EQ(r.acousticGroups[0].id, "ABCD0000-ABCD0000");
    EXPECT_EQ(r.acousticGroups[0].trackIDs, (std::vector<UUID>{uuid(1), uuid(2)}));
    EXPECT_DOUBLE_EQ(r.acousticGroups[0].averageSimilarity, 1.0);
    EXPECT_TRUE(r.nameCollisions.empty());
}

TEST(DuplicateFinder, ThresholdIsInclusiveAndMatchingIsTransitive) {
    // A and B share 17 of 20 values: exactly 0.85.
    std::unordered_map<UUID, Fingerprint> pair = {{uuid(1), fp(100, 20)}, {uuid(2), fp(103, 20)}};
    ASSERT_EQ(run(pair).acousticGroups.size(), 1u);
    EXPECT_DOUBLE_EQ(run(pair).acousticGroups[0].averageSimilarity, 0.85);
    EXPECT_TRUE(run(pair, {}, 0.8501).acousticGroups.empty());

    // A-B 0.9, B-C 0.9, A-C 0.8: one group of three averaging the two edges.
    const auto r = run({{uuid(1), fp(0, 20)}, {uuid(2), fp(2, 20)}, {uuid(3), fp(4, 20)}});
    ASSERT_EQ(r.acousticGroups.size(), 1u);
    EXPECT_EQ(r.acousticGroups[0].trackIDs.size(), 3u);
    EXPECT_DOUBLE_EQ(r.acousticGroups[0].averageSimilarity, 0.9);
}

TEST(DuplicateFinder, ValuesHeldByTooManyTracksAreIgnored) {
    // Every track: 15 values of its own and one shared value, so pairs overlap by 1/16.
    auto build = [](int tracks) {
        std::unordered_map<UUID, Fingerprint> fps;
        for (int i = 0; i < tracks; ++i)
            fps[uuid(i)] = fp(static_cast<std::uint32_t>(1000 + i * 100), 15, {7});
        return fps;
    };
    EXPECT_TRUE(run(build(501), {}, 1.0 / 16).acousticGroups.empty());
    const auto r = run(build(500), {}, 1.0 / 16);
    ASSERT_EQ(r.acousticGroups.size(), 1u);
    EXPECT_EQ(r.acousticGroups[0].trackIDs.size(), 500u);
}

TEST(DuplicateFinder, PrintsOfAnotherVersionAreNeverCompared) {
    Fingerprint older = fp(0xABCD0000, 40);
    older.analyzerVersion = AnalyzerVersions::fingerprint - 1;
    EXPECT_TRUE(run({{uuid(1), fp(0xABCD0000, 40)}, {uuid(2), older}}).acousticGroups.empty());
    const auto r = run({{uuid(1), fp(0xABCD0000, 40)}, {uuid(2), older}, {uuid(3), fp(0xABCD0000, 40)}});
    ASSERT_EQ(r.acousticGroups.size(), 1u);
    EXPECT_EQ(r.acousticGroups[0].trackIDs, (std::vector<UUID>{uuid(1), uuid(3)}));
}

TEST(DuplicateFinder, FingerprintsWithTooFewDistinctHashesJoinNoGroup) {
    Fingerprint silence = fp(0, 0);
    silence.hashes.assign(300, 0x5A5A5A5A);
    const auto r = run({{uuid(1), silence},
                        {uuid(2), silence},
                        {uuid(3), fp(50, 10)},
                        {uuid(4), fp(50, 10)},
                        {uuid(5), fp(900, 40)}});
    EXPECT_TRUE(r.acousticGroups.empty());
}

TEST(DuplicateFinder, SuppressionsAndNameCollisions) {
    const std::unordered_map<UUID, Fingerprint> fps = {
        {uuid(1), fp(0x100, 30)}, {uuid(2), fp(0x100, 30)}, {uuid(3), fp(0x9000, 30)}};
    const std::unordered_map<UUID, std::string> keys = {
        {uuid(1), "artist|song"}, {uuid(2), "artist|song"}, {uuid(4), "other|tune"}, {uuid(5), "other|tune"}};

    // The group explains its own name key; tracks 4 and 5 have no fingerprint entry at all.
    auto r = run(fps, keys);
    ASSERT_EQ(r.acousticGroups.size(), 1u);
    EXPECT_TRUE(r.nameCollisions.empty());

    // Suppressing the group makes the shared name a collision of its own.
    r = run(fps, keys, 0.85, {"00000100-00000100"});
    EXPECT_TRUE(r.acousticGroups.empty());
    ASSERT_EQ(r.nameCollisions.size(), 1u);
    EXPECT_EQ(r.nameCollisions[0], (NameCollision{"artist|song", {uuid(1), uuid(2)}}));

    // A suppressed key is not reported.
    EXPECT_TRUE(run(fps, keys, 0.85, {"00000100-00000100"}, {"artist|song"}).nameCollisions.empty());

    // A key shared by three tracks, two of them grouped, is reported with all three, largest first.
    auto keys3 = keys;
    keys3[uuid(3)] = "artist|song";
    keys3[uuid(6)] = "pair|only";
    keys3[uuid(7)] = "pair|only";
    auto fps3 = fps;
    fps3[uuid(6)] = Fingerprint{}; // an empty entry still counts as fingerprinted
    r = run(fps3, keys3);
    ASSERT_EQ(r.nameCollisions.size(), 2u);
    EXPECT_EQ(r.nameCollisions[0], (NameCollision{"artist|song", {uuid(1), uuid(2), uuid(3)}}));
    EXPECT_EQ(r.nameCollisions[1], (NameCollision{"pair|only", {uuid(6), uuid(7)}}));
}

TEST(DuplicateFinder, EmptyInputs) {
    const std::unordered_map<UUID, std::string> keys = {{uuid(1), "k"}, {uuid(2), "k"}};
    EXPECT_EQ(run({}, keys), DuplicateFindings{});
    const auto r = run({{uuid(1), Fingerprint{}}, {uuid(2), Fingerprint{}}}, keys);
    EXPECT_TRUE(r.acousticGroups.empty());
    EXPECT_EQ(r.nameCollisions.size(), 1u);
}

TEST(DuplicateFinder, GroupsAreOrderedLargestFirst) {
    const auto r = run({{uuid(1), fp(0x1000, 20)},
                        {uuid(2), fp(0x1000, 20)},
                        {uuid(3), fp(0x2000, 20)},
                        {uuid(4), fp(0x2000, 20)},
                        {uuid(5), fp(0x2000, 20)}});
    ASSERT_EQ(r.acousticGroups.size(), 2u);
    EXPECT_EQ(r.acousticGroups[0].trackIDs.size(), 3u);
    EXPECT_EQ(r.acousticGroups[1].trackIDs.size(), 2u);
}

// The overlap alone would make a print lying inside a longer one its duplicate: the durations must
// agree too, within max(5 s, 5 % of the longer).
TEST(DuplicateFinder, OnlyPrintsOfAgreeingDurationsMatch) {
    struct Member {
        std::uint32_t start;
        int count;
        double seconds;
    };
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<std::size_t> grouped; // sizes of the groups found, largest first
    };
    // A 4-minute track has about 2,000 hashes; the mix holds the track's hashes and 38 minutes more.
    const std::vector<Case> cases = {
        {"one recording in four formats",
         {{0, 2000, 240.0}, {0, 2000, 240.05}, {3, 2000, 239.9}, {0, 1990, 241.2}},
         {4}},
        {"a track and a mix that opens with it", {{0, 2000, 240.0}, {0, 19000, 2280.0}}, {}},
        {"a 3:30 edit and its 6:00 version", {{0, 1750, 210.0}, {0, 3000, 360.0}}, {}},
        {"five seconds apart", {{0, 800, 60.0}, {0, 800, 65.0}}, {2}},
        {"just over five seconds apart", {{0, 800, 60.0}, {0, 800, 65.1}}, {}},
        {"five percent of the longer", {{0, 3000, 400.0}, {0, 3000, 421.0}}, {2}},
        {"just over five percent", {{0, 3000, 400.0}, {0, 3000, 421.1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<UUID, Fingerprint> prints;
        int n = 0;
        for (const Member& m : c.members) {
            Fingerprint f = fp(m.start, m.count);
            f.durationSeconds = m.seconds;
            prints.emplace(uuid(++n), std::move(f));
        }
        std::vector<std::size_t> sizes;
        for (const auto& g : run(prints).acousticGroups)
            sizes.push_back(g.trackIDs.size());
        EXPECT_EQ(sizes, c.grouped);
    }
}
