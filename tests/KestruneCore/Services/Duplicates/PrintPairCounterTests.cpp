#include "KestruneCore/Services/Duplicates/PrintPairCounter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Duplicates/PairTable.h"

using namespace KestruneCore;

namespace {

KestruneSupport::UUID printId(int n) {
    return *KestruneSupport::UUID::parse(fmt::format("{:08X}-0000-4000-8000-{:012X}", n, n));
}

struct CounterPrint {
    KestruneSupport::UUID id;
    double seconds = 0;
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint8_t> runs;
};

// What the counts are by definition, on the decoded prints: the prints of at least `minDistinct`
// distinct values in id order, each with its first hash and distinct values; for every pair of them,
// the distinct values both hold that at most `maxHolders` of those prints hold.
PrintPairCounter::Counts definedCounts(const std::vector<CounterPrint>& stored, std::size_t minDistinct,
                                       std::size_t maxHolders) {
    std::vector<std::pair<const CounterPrint*, std::set<std::uint32_t>>> taking;
    for (const CounterPrint& p : stored) {
        std::set<std::uint32_t> set(p.hashes.begin(), p.hashes.end());
        if (set.size() >= minDistinct)
            taking.emplace_back(&p, std::move(set));
    }
    std::sort(taking.begin(), taking.end(),
              [](const auto& a, const auto& b) { return a.first->id < b.first->id; });
    std::map<std::uint32_t, std::size_t> holders;
    for (const auto& [p, set] : taking)
        for (std::uint32_t v : set)
            ++holders[v];
    PrintPairCounter::Counts counts;
    const std::size_t n = taking.size();
    for (const auto& [p, set] : taking)
        counts.prints.push_back(
            {p->id, p->seconds, p->hashes.front(), static_cast<std::uint32_t>(set.size())});
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b) {
            std::uint32_t shared = 0;
            for (std::uint32_t v : taking[a].second)
                shared += taking[b].second.contains(v) && holders[v] <= maxHolders ? 1 : 0;
            if (shared > 0)
                counts.shared.emplace_back(a * n + b, shared);
        }
    return counts;
}

} // namespace

// The counts equal their definition on the decoded prints however the prints are sliced and however
// few values a pass may hold: repeated values and empty runs, values spread over the whole hash space
// and values crowded into a few parts of it, values held by more prints than count, prints of too
// few distinct values, copies with changed values.
TEST(PrintPairCounter, CountsWhatTheDecodedPrintsDefineInAnySlicesAndPasses) {
    std::mt19937 rng(41);
    std::vector<CounterPrint> prints;
    const auto add = [&](std::vector<std::uint32_t> hashes) {
        CounterPrint p;
        p.id = printId(static_cast<int>(prints.size()) * 7919 % 100000 + 1);
        p.seconds = 100 + static_cast<double>(prints.size());
        p.runs = HashRLE::encode(hashes);
        if (prints.size() % 7 == 0)
            p.runs.insert(p.runs.begin(), {0, 0, 9, 9, 9, 9}); // an empty run holds no hash
        p.hashes = std::move(hashes);
        prints.push_back(std::move(p));
    };
    for (int i = 0; i < 150; ++i) {
        std::vector<std::uint32_t> hashes;
        const int count = 20 + static_cast<int>(rng() % 80);
        for (int k = 0; k < count; ++k) {
            // Every third print crowds its values into the lowest part of the hash space.
            const std::uint32_t v = i % 3 == 0 ? static_cast<std::uint32_t>(rng() % 5000) : rng();
            hashes.insert(hashes.end(), 1 + rng() % 3, v);
            if (k % 7 == 0)
                hashes.push_back(hashes[rng() % hashes.size()]);
        }
        hashes.push_back(0xABCD0001); // held by every print: more than count
        add(std::move(hashes));
    }
    for (int i = 0; i < 60; ++i) {
        std::vector<std::uint32_t> copy = prints[rng() % 150].hashes;
        for (std::size_t c = rng() % (copy.size() / 3 + 1); c > 0; --c)
            copy[rng() % copy.size()] = rng();
        add(std::move(copy));
    }
    for (int i = 0; i < 5; ++i)
        add(std::vector<std::uint32_t>(30, rng())); // one distinct value: takes no part
    std::shuffle(prints.begin(), prints.end(), rng);

    const PrintPairCounter::Limits base{std::size_t{1} << 24, 16, 100};
    const auto defined = definedCounts(prints, base.minDistinct, base.maxHolders);
    ASSERT_GT(defined.shared.size(), 60u);
    for (const std::size_t slices : {std::size_t{1}, std::size_t{2}, std::size_t{5}})
        for (const std::size_t valuesPerPass : {std::size_t{1} << 24, std::size_t{3000}, std::size_t{300}}) {
            SCOPED_TRACE(fmt::format("{} slices, {} values a pass", slices, valuesPerPass));
            const PrintPairCounter::PrintSlicePass pass = [&](std::size_t slice,
                                                              const PrintPairCounter::PrintEach& each) {
                for (std::size_t i = slice; i < prints.size(); i += slices)
                    each(prints[i].id, prints[i].seconds, prints[i].runs);
            };
            PrintPairCounter::Limits limits = base;
            limits.valuesPerPass = valuesPerPass;
            const auto counts = PrintPairCounter::count(pass, slices, prints.size(), limits);
            EXPECT_EQ(counts.prints, defined.prints);
            EXPECT_EQ(counts.shared, defined.shared);
        }
}

// The pair table counts like a map however far it grows, and merged lists add the counts of keys
// both hold.
TEST(PrintPairCounter, PairTableAndMergeCountLikeAMap) {
    std::mt19937_64 rng(7);
    PairTable table;
    std::map<std::uint64_t, std::uint32_t> expected;
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t key = rng() % 30000 * (i % 2 ? 1 : 1'000'003);
        table.add(key);
        ++expected[key];
    }
    PairCounts counts;
    table.appendTo(counts);
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, PairCounts(expected.begin(), expected.end()));

    const PairCounts a{{1, 2}, {4, 1}, {9, 3}}, b{{0, 5}, {4, 6}, {10, 1}};
    EXPECT_EQ(mergedCounts(a, b), (PairCounts{{0, 5}, {1, 2}, {4, 7}, {9, 3}, {10, 1}}));
    EXPECT_EQ(mergedCounts(a, {}), a);
}
