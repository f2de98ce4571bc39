#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

struct Candidate {
    std::string idText;
    UUID id;
    const Fingerprint* fingerprint;
};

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

std::string DuplicateFinder::signature(const std::vector<const Fingerprint*>& members) {
    std::vector<std::uint32_t> firsts;
    for (const Fingerprint* f : members)
        if (f && !f->hashes.empty())
            firsts.push_back(f->hashes.front());
    std::sort(firsts.begin(), firsts.end());
    std::string out;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        if (i)
            out += '-';
        out += fmt::format("{:08X}", firsts[i]);
    }
    return out;
}

DuplicateFindings DuplicateFinder::find(const std::vector<Track>&,
                                        const std::unordered_map<UUID, Fingerprint>& fingerprints,
                                        const std::unordered_map<UUID, std::string>& nameKeys,
                                        double threshold,
                                        const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                        const std::unordered_set<std::string>& suppressedNameKeys) {
    DuplicateFindings findings;

    // Candidates in ascending UUID text order; the position is the index used below.
    std::vector<Candidate> candidates;
    std::vector<std::vector<std::uint32_t>> sets;
    {
        std::vector<Candidate> all;
        // A print of another version was made from another span or rate of the audio: comparing it
        // with a current one would miss real duplicates, so it waits to be made again.
        for (const auto& [id, fp] : fingerprints)
            if (!fp.hashes.empty() && fp.isCurrentVersion())
                all.push_back({id.uuidString(), id, &fp});
        std::sort(all.begin(), all.end(),
                  [](const Candidate& a, const Candidate& b) { return a.idText < b.idText; });
        for (auto& c : all) {
            std::vector<std::uint32_t> set(c.fingerprint->hashes);
            std::sort(set.begin(), set.end());
            set.erase(std::unique(set.begin(), set.end()), set.end());
            if (set.size() < kMinDistinctHashes)
                continue;
            candidates.push_back(std::move(c));
            sets.push_back(std::move(set));
        }
    }
    const std::size_t n = candidates.size();

    // Inverted index as (hash, index) pairs sorted by hash: runs of one hash list its holders.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> postings;
    {
        std::size_t total = 0;
        for (const auto& s : sets)
            total += s.size();
        postings.reserve(total);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t h : sets[i])
                postings.emplace_back(h, static_cast<std::uint32_t>(i));
        std::sort(postings.begin(), postings.end());
    }
    std::unordered_map<std::uint64_t, std::uint32_t> shared;
    for (std::size_t run = 0; run < postings.size();) {
        std::size_t end = run + 1;
        while (end < postings.size() && postings[end].first == postings[run].first)
            ++end;
        const std::size_t holders = end - run;
        if (holders >= 2 && holders <= kMaxTracksPerHash)
            for (std::size_t a = run; a < end; ++a)
                for (std::size_t b = a + 1; b < end; ++b) // indices within a run ascend
                    ++shared[static_cast<std::uint64_t>(postings[a].second) * n + postings[b].second];
        run = end;
    }

    std::vector<std::vector<std::pair<std::size_t, double>>> edges(n);
    for (const auto& [key, count] : shared) {
        const std::size_t a = key / n, b = key % n;
        const std::size_t m = std::min(sets[a].size(), sets[b].size());
        if (m == 0)
            continue;
        const double similarity = static_cast<double>(count) / static_cast<double>(m);
        if (threshold <= similarity) {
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
        std::vector<const Fingerprint*> fps;
        std::vector<UUID> ids;
        for (std::size_t i : members) {
            fps.push_back(candidates[i].fingerprint);
            ids.push_back(candidates[i].id); // ascending text already: indices follow text order
        }
        std::string sig = signature(fps);
        if (suppressedAcousticSignatures.count(sig))
            continue;
        findings.acousticGroups.push_back(
            {std::move(sig), std::move(ids), edgeCount ? edgeSum / static_cast<double>(edgeCount) : 1.0});
    }

    // Keys in ascending order, so that equal-sized collisions come out the same way every time.
    std::map<std::string, std::vector<UUID>> byKey;
    for (const auto& [id, key] : nameKeys)
        byKey[key].push_back(id);
    for (auto& entry : byKey) {
        const std::string& key = entry.first;
        std::vector<UUID>& ids = entry.second; // a plain reference: lambdas below capture it
        if (ids.size() < 2 || suppressedNameKeys.count(key))
            continue;
        const bool explained = std::any_of(
            findings.acousticGroups.begin(), findings.acousticGroups.end(), [&](const AcousticGroup& g) {
                return std::all_of(ids.begin(), ids.end(), [&](const UUID& id) {
                    return std::find(g.trackIDs.begin(), g.trackIDs.end(), id) != g.trackIDs.end();
                });
            });
        if (explained)
            continue;
        const bool anyFingerprint =
            std::any_of(ids.begin(), ids.end(), [&](const UUID& id) { return fingerprints.count(id) > 0; });
        if (!anyFingerprint)
            continue;
        findings.nameCollisions.push_back({key, sortedByText(ids)});
    }

    auto bySizeDesc = [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); };
    std::stable_sort(findings.acousticGroups.begin(), findings.acousticGroups.end(), bySizeDesc);
    std::stable_sort(findings.nameCollisions.begin(), findings.nameCollisions.end(), bySizeDesc);
    return findings;
}

} // namespace KestruneCore
