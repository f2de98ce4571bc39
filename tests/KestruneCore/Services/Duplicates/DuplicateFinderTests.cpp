#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "KestruneCore/Database/HashRLE.h"

using namespace KestruneCore;
using KestruneSupport::UUID;

namespace KestruneCore {
// A group as a failed comparison shows it.
void PrintTo(const AcousticGroup& g, std::ostream* os) {
    *os << g.id << " (" << g.trackIDs.size() << " tracks, " << g.averageSimilarity << ")";
}
} // namespace KestruneCore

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
    // Collisions of one size come in the order of their keys.
    keys3[uuid(9)] = "a|first";
    keys3[uuid(8)] = "a|first";
    auto fps3 = fps;
    fps3[uuid(6)] = Fingerprint{}; // an empty entry still counts as fingerprinted
    fps3[uuid(9)] = Fingerprint{};
    r = run(fps3, keys3);
    ASSERT_EQ(r.nameCollisions.size(), 3u);
    EXPECT_EQ(r.nameCollisions[0], (NameCollision{"artist|song", {uuid(1), uuid(2), uuid(3)}}));
    EXPECT_EQ(r.nameCollisions[1], (NameCollision{"a|first", {uuid(8), uuid(9)}}));
    EXPECT_EQ(r.nameCollisions[2], (NameCollision{"pair|only", {uuid(6), uuid(7)}}));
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

namespace {

struct StoredPrint {
    UUID id;
    double seconds = 0;
    std::vector<std::uint8_t> runs;
};

// The groups as the plain definition gives them on the decoded prints: two prints match when the
// distinct values they share (leaving out values more than kMaxTracksPerHash prints hold) reach the
// threshold of the smaller one's distinct values and their durations agree; groups are the connected
// parts. Each group: its members ascending by id text, and its signature.
std::set<std::pair<std::string, std::vector<UUID>>> definedGroups(const std::vector<StoredPrint>& prints,
                                                                  double threshold) {
    struct Decoded {
        UUID id;
        double seconds;
        std::uint32_t first;
        std::vector<std::uint32_t> set;
    };
    std::vector<Decoded> all;
    for (const auto& p : prints) {
        std::vector<std::uint32_t> hashes = HashRLE::decode(p.runs);
        if (hashes.empty())
            continue;
        const std::uint32_t first = hashes.front();
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        if (hashes.size() >= DuplicateFinder::kMinDistinctHashes)
            all.push_back({p.id, p.seconds, first, std::move(hashes)});
    }
    std::map<std::uint32_t, std::size_t> holders;
    for (const auto& d : all)
        for (std::uint32_t v : d.set)
            ++holders[v];
    std::vector<std::size_t> parent(all.size());
    std::iota(parent.begin(), parent.end(), 0);
    const std::function<std::size_t(std::size_t)> root = [&](std::size_t i) {
        return parent[i] == i ? i : parent[i] = root(parent[i]);
    };
    for (std::size_t a = 0; a < all.size(); ++a)
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            std::vector<std::uint32_t> common;
            std::set_intersection(all[a].set.begin(), all[a].set.end(), all[b].set.begin(), all[b].set.end(),
                                  std::back_inserter(common));
            const auto counted = std::count_if(common.begin(), common.end(), [&](std::uint32_t v) {
                return holders[v] <= DuplicateFinder::kMaxTracksPerHash;
            });
            const auto smaller = std::min(all[a].set.size(), all[b].set.size());
            if (counted > 0 && threshold <= static_cast<double>(counted) / static_cast<double>(smaller) &&
                DuplicateFinder::durationsAgree(all[a].seconds, all[b].seconds))
                parent[root(a)] = root(b);
        }
    std::map<std::size_t, std::vector<std::size_t>> parts;
    for (std::size_t i = 0; i < all.size(); ++i)
        parts[root(i)].push_back(i);
    std::set<std::pair<std::string, std::vector<UUID>>> groups;
    for (auto& [r, members] : parts) {
        if (members.size() < 2)
            continue;
        std::sort(members.begin(), members.end(), [&](std::size_t x, std::size_t y) {
            return all[x].id.uuidString() < all[y].id.uuidString();
        });
        std::vector<std::uint32_t> firsts;
        std::vector<UUID> ids;
        for (std::size_t i : members) {
            firsts.push_back(all[i].first);
            ids.push_back(all[i].id);
        }
        std::sort(firsts.begin(), firsts.end());
        std::string signature;
        for (std::uint32_t f : firsts)
            signature += fmt::format("{}{:08X}", signature.empty() ? "" : "-", f);
        groups.insert({signature, ids});
    }
    return groups;
}

} // namespace

// The grouping reads the prints in their stored run-length form, in as many passes over them as its
// memory allows. Whatever the number of passes, it finds what the definition gives on the decoded
// prints: copies with some values changed, chains of copies, copies whose duration differs, values
// held by more than kMaxTracksPerHash prints, repeated values and empty runs, prints of too few values.
TEST(DuplicateFinder, StoredFormInAnyNumberOfPassesFindsWhatTheDecodedPrintsDefine) {
    std::mt19937 rng(30);
    const auto value = [&] { return static_cast<std::uint32_t>(rng()); };
    std::vector<std::vector<std::uint32_t>> originals;
    std::vector<StoredPrint> prints;
    const auto add = [&](std::vector<std::uint32_t> hashes, double seconds) {
        StoredPrint p;
        p.id = uuid(static_cast<int>(prints.size()) * 7919 % 100000 + 1);
        p.seconds = seconds;
        p.runs = HashRLE::encode(hashes);
        if (prints.size() % 11 == 0)
            p.runs.insert(p.runs.begin() + 6, {0, 0, 1, 2, 3, 4}); // an empty run holds no hash
        prints.push_back(std::move(p));
        originals.push_back(std::move(hashes));
    };
    for (int i = 0; i < 420; ++i) {
        std::vector<std::uint32_t> hashes;
        const int count = 20 + static_cast<int>(rng() % 60);
        for (int k = 0; k < count; ++k) {
            const std::uint32_t v = value();
            hashes.insert(hashes.end(), 1 + rng() % 3, v); // runs of one value
            if (k % 9 == 0 && !hashes.empty())
                hashes.push_back(hashes[rng() % hashes.size()]); // a value seen again later
        }
        // Two values every print holds, more than kMaxTracksPerHash prints in all: they count for no pair.
        hashes.push_back(0x7F000001);
        hashes.push_back(0x00000042);
        add(std::move(hashes), 120 + rng() % 300);
    }
    for (int i = 0; i < 160; ++i) {
        const std::size_t of = rng() % (i % 4 == 0 ? prints.size() : 420);
        std::vector<std::uint32_t> copy = originals[of];
        const std::size_t changes = rng() % (copy.size() / 4 + 1);
        for (std::size_t c = 0; c < changes; ++c)
            copy[rng() % copy.size()] = value();
        const double seconds = prints[of].seconds + (i % 5 == 0 ? 40.0 : static_cast<double>(rng() % 5));
        add(std::move(copy), seconds);
    }
    for (int i = 0; i < 12; ++i) // prints of too few distinct values
        add(std::vector<std::uint32_t>(40, value()), 200);
    std::shuffle(prints.begin(), prints.end(), rng);

    const DuplicateFinder::PrintPass pass = [&](const DuplicateFinder::PrintEach& each) {
        for (const auto& p : prints)
            each(p.id, p.seconds, p.runs);
    };
    for (const double threshold : {0.85, 0.6}) {
        const auto defined = definedGroups(prints, threshold);
        ASSERT_GT(defined.size(), 40u);
        ASSERT_TRUE(
            std::any_of(defined.begin(), defined.end(), [](const auto& g) { return g.second.size() > 2; }));
        const auto onePass = DuplicateFinder::acousticGroups(pass, prints.size(), threshold);
        std::set<std::pair<std::string, std::vector<UUID>>> found;
        for (const auto& g : onePass)
            found.insert({g.id, g.trackIDs});
        EXPECT_EQ(found, defined) << threshold;
        for (const std::size_t valuesPerPass : {std::size_t{4000}, std::size_t{900}, std::size_t{200}})
            EXPECT_EQ(DuplicateFinder::acousticGroups(pass, prints.size(), threshold, valuesPerPass), onePass)
                << threshold << " " << valuesPerPass;
        // A wrong guess of the number of prints changes only how the passes are cut.
        EXPECT_EQ(DuplicateFinder::acousticGroups(pass, 3, threshold, 4000), onePass);
        // Read in slices at once, each print in one slice: the same groups, however the slices and
        // the passes are cut.
        for (const std::size_t slices : {std::size_t{2}, std::size_t{5}})
            for (const std::size_t valuesPerPass : {DuplicateFinder::kValuesPerPass, std::size_t{900}}) {
                const DuplicateFinder::PrintSlicePass sliced = [&](std::size_t slice,
                                                                   const DuplicateFinder::PrintEach& each) {
                    for (std::size_t i = slice; i < prints.size(); i += slices)
                        each(prints[i].id, prints[i].seconds, prints[i].runs);
                };
                EXPECT_EQ(
                    DuplicateFinder::acousticGroups(sliced, slices, prints.size(), threshold, valuesPerPass),
                    onePass)
                    << threshold << " " << slices << " " << valuesPerPass;
            }
    }
}

// Prints of the length real tracks have (thousands of distinct values), decided at the edges of the
// match: exactly at the threshold and one value under it, at thresholds other than the default; a
// print of few distinct values against a long one of the same duration (the overlap is measured on
// the smaller print); a pair sharing thousands of values yet under the threshold; shared values that
// kMaxTracksPerHash prints hold (they count) or one more (they do not). Every case reads the same in
// one pass and in several. A grouping that judged a pair by some of its values, or measured it on the
// longer print, would decide one of these wrongly.
TEST(DuplicateFinder, LongPrintsMatchExactlyAtTheEdges) {
    struct Member {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges; // [first, first + count)
        double seconds = 240;
    };
    struct Case {
        const char* name;
        double threshold;
        std::vector<Member> members;
        std::vector<std::vector<std::size_t>> groups; // members by index, largest first
        // Prints that share values [first, first + count) with the members: kMaxTracksPerHash counts
        // every print that holds a value. Each also holds 400 values of its own, so matches nothing.
        std::size_t sharers = 0;
        std::pair<std::uint32_t, std::uint32_t> shared = {0, 0};
    };
    const std::vector<Case> cases = {
        {"1700 of 2000 at 0.85", 0.85, {{{{0, 2000}}}, {{{300, 2000}}}}, {{0, 1}}},
        {"1699 of 2000 at 0.85", 0.85, {{{{0, 2000}}}, {{{301, 2000}}}}, {}},
        {"1000 of 2000 at 0.5", 0.5, {{{{0, 2000}}}, {{{1000, 2000}}}}, {{0, 1}}},
        {"999 of 2000 at 0.5", 0.5, {{{{0, 2000}}}, {{{1001, 2000}}}}, {}},
        {"1900 of 2000 at 0.95", 0.95, {{{{0, 2000}}}, {{{100, 2000}}}}, {{0, 1}}},
        {"1899 of 2000 at 0.95", 0.95, {{{{0, 2000}}}, {{{101, 2000}}}}, {}},
        {"the smaller print's size decides", 0.85, {{{{0, 3000}}}, {{{450, 2000}, {90000, 300}}}}, {{0, 1}}},
        {"85 of a short print's 100 inside a long one",
         0.85,
         {{{{0, 3000}}}, {{{1000, 85}, {50000, 15}}}},
         {{0, 1}}},
        {"84 of a short print's 100 inside a long one",
         0.85,
         {{{{0, 3000}}}, {{{1000, 84}, {50000, 16}}}},
         {}},
        {"a short print joins the long ones it lies in",
         0.85,
         {{{{0, 2000}}}, {{{0, 2000}}}, {{{20, 40}}}, {{{40000, 2000}}}},
         {{0, 1, 2}}},
        {"3000 shared of 4000 at 0.85", 0.85, {{{{0, 4000}}}, {{{1000, 4500}}}}, {}},
        {"3000 shared of 4000 at 0.75", 0.75, {{{{0, 4000}}}, {{{1000, 4500}}}}, {{0, 1}}},
        {"shared values kMaxTracksPerHash prints hold count",
         0.85,
         {{{{0, 2000}}}, {{{300, 2000}}}},
         {{0, 1}},
         DuplicateFinder::kMaxTracksPerHash - 2,
         {300, 100}},
        {"shared values one more print holds do not",
         0.85,
         {{{{0, 2000}}}, {{{300, 2000}}}},
         {},
         DuplicateFinder::kMaxTracksPerHash - 1,
         {300, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_map<UUID, Fingerprint> prints;
        std::vector<UUID> ids;
        for (const Member& m : c.members) {
            Fingerprint f = fp(0, 0);
            for (const auto& [first, count] : m.ranges)
                for (std::uint32_t v = first; v < first + count; ++v)
                    f.hashes.push_back(v * 0x9E3779B1u); // spread over the hash space
            f.durationSeconds = m.seconds;
            ids.push_back(uuid(static_cast<int>(ids.size()) + 1));
            prints.emplace(ids.back(), std::move(f));
        }
        for (std::size_t s = 0; s < c.sharers; ++s) {
            Fingerprint f = fp(0, 0);
            for (std::uint32_t v = c.shared.first; v < c.shared.first + c.shared.second; ++v)
                f.hashes.push_back(v * 0x9E3779B1u);
            for (std::uint32_t v = 0; v < 400; ++v)
                f.hashes.push_back((1'000'000 + static_cast<std::uint32_t>(s) * 1000 + v) * 0x9E3779B1u);
            f.durationSeconds = 240;
            prints.emplace(uuid(100'000 + static_cast<int>(s)), std::move(f));
        }
        // Members as their ids' text, so that a failure reads.
        std::vector<std::vector<std::string>> expected;
        for (const auto& group : c.groups) {
            std::vector<std::string> members;
            for (std::size_t i : group)
                members.push_back(ids[i].uuidString());
            std::sort(members.begin(), members.end());
            expected.push_back(std::move(members));
        }
        const auto found = run(prints, {}, c.threshold).acousticGroups;
        std::vector<std::vector<std::string>> groups;
        for (const auto& g : found) {
            groups.emplace_back();
            for (const UUID& id : g.trackIDs)
                groups.back().push_back(id.uuidString());
        }
        EXPECT_EQ(groups, expected);

        std::vector<std::pair<UUID, std::pair<double, std::vector<std::uint8_t>>>> stored;
        for (const auto& [id, f] : prints)
            stored.push_back({id, {f.durationSeconds, HashRLE::encode(f.hashes)}});
        const DuplicateFinder::PrintPass pass = [&](const DuplicateFinder::PrintEach& each) {
            for (const auto& [id, print] : stored)
                each(id, print.first, print.second);
        };
        std::size_t values = 0;
        for (const auto& [id, f] : prints)
            values += f.hashes.size();
        EXPECT_EQ(DuplicateFinder::acousticGroups(pass, stored.size(), c.threshold, values / 3), found);
    }
}

// Slices read on threads of their own fail the grouping as a whole when they do not hand over one
// library: a track in two slices (it would match itself), a slice that hands over other prints in a
// later pass, or a slice whose read fails (its error reaches the caller, and the other slices stop).
TEST(DuplicateFinder, SlicesThatDoNotReadOneLibraryFailTheGrouping) {
    std::vector<StoredPrint> prints;
    for (int i = 0; i < 40; ++i) {
        // Values spread over the whole hash space, so that a small pass holds only some of them.
        std::vector<std::uint32_t> hashes;
        for (std::uint32_t k = 0; k < 300; ++k)
            hashes.push_back(static_cast<std::uint32_t>(i % 20) * 7919u + k * 14'000'000u);
        prints.push_back({uuid(i + 1), 240, HashRLE::encode(hashes)});
    }
    const auto slicedOf = [&](const std::function<void(std::size_t, std::size_t, const StoredPrint&,
                                                       const DuplicateFinder::PrintEach&)>& hand) {
        auto passes = std::make_shared<std::vector<int>>(2, 0);
        return DuplicateFinder::PrintSlicePass(
            [&, passes, hand](std::size_t slice, const DuplicateFinder::PrintEach& each) {
                const auto pass = static_cast<std::size_t>((*passes)[slice]++);
                for (std::size_t i = slice; i < prints.size(); i += 2)
                    hand(slice, pass, prints[i], each);
            });
    };
    const auto plain =
        slicedOf([](std::size_t, std::size_t, const StoredPrint& p, const DuplicateFinder::PrintEach& each) {
            each(p.id, p.seconds, p.runs);
        });
    const auto groups = DuplicateFinder::acousticGroups(plain, 2, prints.size(), 0.85, 4000);
    ASSERT_EQ(groups.size(), 20u);
    for (const auto& g : groups)
        EXPECT_EQ(g.trackIDs.size(), 2u);

    const auto twice = slicedOf(
        [&](std::size_t slice, std::size_t, const StoredPrint& p, const DuplicateFinder::PrintEach& each) {
            each(p.id, p.seconds, p.runs);
            if (slice == 1 && p.id == prints[1].id)
                each(prints[0].id, prints[0].seconds, prints[0].runs); // slice 0 hands it over too
        });
    const auto dropped = slicedOf([&](std::size_t slice, std::size_t pass, const StoredPrint& p,
                                      const DuplicateFinder::PrintEach& each) {
        if (!(slice == 1 && pass == 1 && p.id == prints.back().id))
            each(p.id, p.seconds, p.runs);
    });
    const auto swapped = slicedOf([&](std::size_t slice, std::size_t pass, const StoredPrint& p,
                                      const DuplicateFinder::PrintEach& each) {
        const StoredPrint& q = slice == 0 && pass == 1 && p.id == prints[2].id ? prints[4] : p;
        each(q.id, q.seconds, q.runs);
    });
    struct ReadFailed {};
    std::atomic<int> handedAfterFailure{0};
    std::atomic<bool> failedOnce{false};
    const DuplicateFinder::PrintSlicePass failing = [&](std::size_t slice,
                                                        const DuplicateFinder::PrintEach& each) {
        for (int k = 0; k < 100000; ++k) {
            if (slice == 0 && k == 10) {
                failedOnce = true;
                throw ReadFailed{};
            }
            if (failedOnce)
                ++handedAfterFailure;
            const StoredPrint& p = prints[slice + 2 * static_cast<std::size_t>(k % 20)];
            each(p.id, p.seconds, p.runs);
        }
    };
    for (const std::size_t valuesPerPass : {DuplicateFinder::kValuesPerPass, std::size_t{4000}}) {
        EXPECT_THROW(DuplicateFinder::acousticGroups(twice, 2, prints.size(), 0.85, valuesPerPass),
                     std::runtime_error);
        EXPECT_THROW(DuplicateFinder::acousticGroups(failing, 2, prints.size(), 0.85, valuesPerPass),
                     ReadFailed);
        EXPECT_LT(handedAfterFailure.exchange(0), 1000); // not the 100,000 it offers
        failedOnce = false;
    }
    // Two passes at least, to see a slice change.
    EXPECT_THROW(DuplicateFinder::acousticGroups(dropped, 2, prints.size(), 0.85, 4000), std::runtime_error);
    EXPECT_THROW(DuplicateFinder::acousticGroups(swapped, 2, prints.size(), 0.85, 4000), std::runtime_error);
}
