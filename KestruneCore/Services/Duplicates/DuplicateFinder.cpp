#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

struct Candidate {
    std::string idText;
    UUID id;
    std::span<const std::uint32_t> hashes; // the print's distinct values, ascending
    std::uint32_t firstHash = 0;
    double seconds = 0;
};

std::string signatureOf(std::vector<std::uint32_t> firsts) {
    std::sort(firsts.begin(), firsts.end());
    std::string out;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        if (i)
            out += '-';
        out += fmt::format("{:08X}", firsts[i]);
    }
    return out;
}

// Runs body(0 … count-1) on up to eight threads, each index once; returns when all are done.
template <class Body> void forEachIndex(std::size_t count, const Body& body) {
    // One core is left to the caller's other work (the window stays live while the finder runs).
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t threads = std::min<std::size_t>(std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 8u),
                                                      std::max<std::size_t>(count, 1));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            body(i);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (auto& h : helpers)
        h.join();
}

std::vector<UUID> sortedByText(std::vector<UUID> ids) {
    std::vector<std::pair<std::string, UUID>> keyed;
    keyed.reserve(ids.size());
    for (const auto& id : ids)
        keyed.emplace_back(id.uuidString(), id);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UUID> out;
    out.reserve(keyed.size());
    for (auto& [text, id] : keyed)
        out.push_back(id);
    return out;
}

} // namespace

bool DuplicateFinder::durationsAgree(double a, double b) {
    const double longer = std::max(a, b);
    return std::abs(a - b) <= std::max(kDurationToleranceSeconds, kDurationToleranceShare * longer);
}

std::string DuplicateFinder::signature(const std::vector<const Fingerprint*>& members) {
    std::vector<std::uint32_t> firsts;
    for (const Fingerprint* f : members)
        if (f && !f->hashes.empty())
            firsts.push_back(f->hashes.front());
    return signatureOf(std::move(firsts));
}

void PrintSets::add(const UUID& id, double seconds, std::span<const std::uint32_t> hashes) {
    if (hashes.empty())
        return;
    std::uint32_t* at = reserve(hashes.size());
    std::copy(hashes.begin(), hashes.end(), at);
    entries_.push_back({id, chunks_.size() - 1, static_cast<std::uint32_t>(at - chunks_.back().data.get()),
                        static_cast<std::uint32_t>(hashes.size()), hashes.front(), seconds});
    chunks_.back().used += hashes.size();
}

void PrintSets::addRuns(const UUID& id, double seconds, std::span<const std::uint8_t> runs) {
    constexpr std::size_t kRecord = 6;
    const std::size_t records = runs.size() / kRecord;
    if (records == 0)
        return;
    std::uint32_t* at = reserve(records);
    std::size_t count = 0;
    for (std::size_t r = 0; r < records; ++r) {
        const std::uint8_t* p = runs.data() + r * kRecord;
        if ((p[0] | p[1]) == 0)
            continue; // a run of nothing holds no hash
        at[count++] = static_cast<std::uint32_t>(p[2]) | (static_cast<std::uint32_t>(p[3]) << 8) |
                      (static_cast<std::uint32_t>(p[4]) << 16) | (static_cast<std::uint32_t>(p[5]) << 24);
    }
    if (count == 0)
        return;
    entries_.push_back({id, chunks_.size() - 1, static_cast<std::uint32_t>(at - chunks_.back().data.get()),
                        static_cast<std::uint32_t>(count), at[0], seconds});
    chunks_.back().used += count;
}

std::uint32_t* PrintSets::reserve(std::size_t count) {
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < count) {
        const std::size_t capacity = std::max(kChunkValues, count);
        chunks_.push_back({std::make_unique_for_overwrite<std::uint32_t[]>(capacity), capacity, 0});
    }
    return chunks_.back().data.get() + chunks_.back().used;
}

std::span<const std::uint32_t> PrintSets::values(std::size_t i) const {
    const Entry& e = entries_[i];
    return {chunks_[e.chunk].data.get() + e.offset, e.count};
}

DuplicateFindings DuplicateFinder::find(const std::vector<Track>&,
                                        std::unordered_map<UUID, Fingerprint> fingerprints,
                                        const std::unordered_map<UUID, std::string>& nameKeys,
                                        double threshold,
                                        const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                        const std::unordered_set<std::string>& suppressedNameKeys) {
    PrintSets sets;
    std::unordered_set<UUID> fingerprinted;
    fingerprinted.reserve(fingerprints.size());
    for (auto& [id, fp] : fingerprints) {
        fingerprinted.insert(id);
        // A print of another version was made from another span or rate of the audio: comparing it
        // with a current one would miss real duplicates, so it waits to be made again.
        if (fp.isCurrentVersion())
            sets.add(id, fp.durationSeconds, fp.hashes);
        std::vector<std::uint32_t>().swap(fp.hashes);
    }
    return find(std::move(sets), fingerprinted, nameKeys, threshold, suppressedAcousticSignatures,
                suppressedNameKeys);
}

DuplicateFindings DuplicateFinder::find(PrintSets prints, const std::unordered_set<UUID>& fingerprinted,
                                        const std::unordered_map<UUID, std::string>& nameKeys,
                                        double threshold,
                                        const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                        const std::unordered_set<std::string>& suppressedNameKeys) {
    DuplicateFindings findings;

    // Candidates in ascending UUID text order; the position is the index used below.
    std::vector<Candidate> candidates;
    std::vector<std::span<const std::uint32_t>> sets;
    {
        // Each print becomes its set of distinct values in place, so that a large library's hashes
        // are held once.
        auto& entries = prints.entries_;
        forEachIndex(entries.size(), [&](std::size_t i) {
            PrintSets::Entry& e = entries[i];
            std::uint32_t* begin = prints.chunks_[e.chunk].data.get() + e.offset;
            std::sort(begin, begin + e.count);
            e.count = static_cast<std::uint32_t>(std::unique(begin, begin + e.count) - begin);
        });
        std::vector<Candidate> all;
        all.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].count >= kMinDistinctHashes)
                all.push_back({entries[i].id.uuidString(), entries[i].id, prints.values(i), entries[i].first,
                               entries[i].seconds});
        std::sort(all.begin(), all.end(),
                  [](const Candidate& a, const Candidate& b) { return a.idText < b.idText; });
        sets.reserve(all.size());
        for (auto& c : all)
            sets.push_back(c.hashes);
        candidates = std::move(all);
    }
    const std::size_t n = candidates.size();

    // Pairs of tracks sharing hash values, counted part by part of the hash space (by the values'
    // top bits) on several threads: each part's index of (hash, track) pairs is small and sorts
    // quickly, and the index of the whole library never exists at once.
    using Counts = std::unordered_map<std::uint64_t, std::uint32_t>;
    constexpr unsigned kPartBits = 6;
    constexpr std::size_t kParts = std::size_t{1} << kPartBits;
    // Where each part starts in each (sorted) set.
    std::vector<std::uint32_t> starts(n * (kParts + 1));
    forEachIndex(n, [&](std::size_t i) {
        const auto& set = sets[i];
        std::uint32_t* row = &starts[i * (kParts + 1)];
        std::size_t k = 0;
        for (std::size_t part = 0; part <= kParts; ++part) {
            const std::uint64_t low = static_cast<std::uint64_t>(part) << (32 - kPartBits);
            while (k < set.size() && set[k] < low)
                ++k;
            row[part] = static_cast<std::uint32_t>(k);
        }
        row[kParts] = static_cast<std::uint32_t>(set.size());
    });
    std::vector<Counts> counts(kParts);
    forEachIndex(kParts, [&](std::size_t part) {
        // (hash, track) pairs in hash order: distributed into buckets by the next bits of the
        // hash (a counting sort, in one pass over the sets), then each small bucket sorted.
        constexpr unsigned kBucketBits = 16;
        constexpr unsigned kShift = 32 - kPartBits - kBucketBits;
        constexpr std::uint32_t kBucketMask = (1u << kBucketBits) - 1;
        std::vector<std::uint32_t> bucketStart((std::size_t{1} << kBucketBits) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t* row = &starts[i * (kParts + 1)];
            for (std::uint32_t k = row[part]; k < row[part + 1]; ++k)
                ++bucketStart[((sets[i][k] >> kShift) & kBucketMask) + 1];
        }
        for (std::size_t b = 1; b < bucketStart.size(); ++b)
            bucketStart[b] += bucketStart[b - 1];
        std::vector<std::pair<std::uint32_t, std::uint32_t>> postings(bucketStart.back());
        std::vector<std::uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t* row = &starts[i * (kParts + 1)];
            for (std::uint32_t k = row[part]; k < row[part + 1]; ++k) {
                const std::uint32_t h = sets[i][k];
                postings[fill[(h >> kShift) & kBucketMask]++] = {h, static_cast<std::uint32_t>(i)};
            }
        }
        for (std::size_t b = 0; b + 1 < bucketStart.size(); ++b)
            if (bucketStart[b + 1] - bucketStart[b] > 1)
                std::sort(postings.begin() + bucketStart[b], postings.begin() + bucketStart[b + 1]);
        Counts& shared = counts[part];
        for (std::size_t run = 0; run < postings.size();) {
            std::size_t end = run + 1;
            while (end < postings.size() && postings[end].first == postings[run].first)
                ++end;
            const std::size_t holders = end - run;
            if (holders >= 2 && holders <= kMaxTracksPerHash)
                for (std::size_t x = run; x < end; ++x)
                    for (std::size_t y = x + 1; y < end; ++y) // indices within a run ascend
                        ++shared[static_cast<std::uint64_t>(postings[x].second) * n + postings[y].second];
            run = end;
        }
    });
    // In pair order, so that the averages are summed the same way every time.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> shared;
    {
        Counts& all = counts[0];
        for (std::size_t part = 1; part < kParts; ++part) {
            for (const auto& [key, count] : counts[part])
                all[key] += count;
            Counts().swap(counts[part]);
        }
        shared.assign(all.begin(), all.end());
        std::sort(shared.begin(), shared.end());
    }

    std::vector<std::vector<std::pair<std::size_t, double>>> edges(n);
    for (const auto& [key, count] : shared) {
        const std::size_t a = key / n, b = key % n;
        const std::size_t m = std::min(sets[a].size(), sets[b].size());
        if (m == 0)
            continue;
        const double similarity = static_cast<double>(count) / static_cast<double>(m);
        if (threshold <= similarity &&
            DuplicateFinder::durationsAgree(candidates[a].seconds, candidates[b].seconds)) {
            edges[a].emplace_back(b, similarity);
            edges[b].emplace_back(a, similarity);
        }
    }

    std::vector<bool> visited(n, false);
    for (std::size_t start = 0; start < n; ++start) {
        if (visited[start] || edges[start].empty())
            continue;
        std::vector<std::size_t> members, stack{start};
        visited[start] = true;
        double edgeSum = 0;
        std::size_t edgeCount = 0;
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            members.push_back(i);
            for (const auto& [j, s] : edges[i]) {
                if (i < j) { // each undirected edge once
                    edgeSum += s;
                    ++edgeCount;
                }
                if (!visited[j]) {
                    visited[j] = true;
                    stack.push_back(j);
                }
            }
        }
        if (members.size() < 2)
            continue;
        std::sort(members.begin(), members.end());
        std::vector<std::uint32_t> firsts;
        std::vector<UUID> ids;
        for (std::size_t i : members) {
            firsts.push_back(candidates[i].firstHash);
            ids.push_back(candidates[i].id); // ascending text already: indices follow text order
        }
        std::string sig = signatureOf(std::move(firsts));
        if (suppressedAcousticSignatures.count(sig))
            continue;
        findings.acousticGroups.push_back(
            {std::move(sig), std::move(ids), edgeCount ? edgeSum / static_cast<double>(edgeCount) : 1.0});
    }

    auto bySizeDesc = [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); };
    std::stable_sort(findings.acousticGroups.begin(), findings.acousticGroups.end(), bySizeDesc);
    findings.nameCollisions =
        nameCollisions(findings.acousticGroups, nameKeys, fingerprinted, suppressedNameKeys);
    return findings;
}

std::vector<NameCollision>
DuplicateFinder::nameCollisions(const std::vector<AcousticGroup>& groups,
                                const std::unordered_map<UUID, std::string>& nameKeys,
                                const std::unordered_set<UUID>& fingerprinted,
                                const std::unordered_set<std::string>& suppressedNameKeys) {
    std::vector<NameCollision> collisions;
    // A track is in one group at most: groups are the connected parts of the match graph.
    std::unordered_map<UUID, std::size_t> groupOf;
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (const UUID& id : groups[g].trackIDs)
            groupOf.emplace(id, g);
    // Keys in ascending order, so that equal-sized collisions come out the same way every time.
    std::map<std::string, std::vector<UUID>> byKey;
    for (const auto& [id, key] : nameKeys)
        byKey[key].push_back(id);
    for (auto& entry : byKey) {
        const std::string& key = entry.first;
        std::vector<UUID>& ids = entry.second; // a plain reference: lambdas below capture it
        if (ids.size() < 2 || suppressedNameKeys.count(key))
            continue;
        const auto first = groupOf.find(ids.front());
        const bool explained =
            first != groupOf.end() && std::all_of(ids.begin(), ids.end(), [&](const UUID& id) {
                const auto g = groupOf.find(id);
                return g != groupOf.end() && g->second == first->second;
            });
        if (explained)
            continue;
        const bool anyFingerprint =
            std::any_of(ids.begin(), ids.end(), [&](const UUID& id) { return fingerprinted.contains(id); });
        if (!anyFingerprint)
            continue;
        collisions.push_back({key, sortedByText(ids)});
    }

    std::stable_sort(collisions.begin(), collisions.end(),
                     [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); });
    return collisions;
}
} // namespace KestruneCore
