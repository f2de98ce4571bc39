#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "KestruneCore/Database/HashRLE.h"
#include "KestruneCore/Services/Duplicates/PrintPairCounter.h"

using KestruneSupport::UUID;

namespace KestruneCore {

namespace {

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

DuplicateFindings DuplicateFinder::find(const std::vector<Track>&,
                                        std::unordered_map<UUID, Fingerprint> fingerprints,
                                        const std::unordered_map<UUID, std::string>& nameKeys,
                                        double threshold,
                                        const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                        const std::unordered_set<std::string>& suppressedNameKeys) {
    // The prints in their stored form, as the library hands them over.
    std::vector<std::pair<UUID, std::pair<double, std::vector<std::uint8_t>>>> stored;
    std::unordered_set<UUID> fingerprinted;
    fingerprinted.reserve(fingerprints.size());
    for (auto& [id, fp] : fingerprints) {
        fingerprinted.insert(id);
        // A print of another version was made from another span or rate of the audio: comparing it
        // with a current one would miss real duplicates, so it waits to be made again.
        if (fp.isCurrentVersion() && !fp.hashes.empty())
            stored.push_back({id, {fp.durationSeconds, HashRLE::encode(fp.hashes)}});
        std::vector<std::uint32_t>().swap(fp.hashes);
    }
    const PrintPass pass = [&stored](const PrintEach& each) {
        for (const auto& [id, print] : stored)
            each(id, print.first, print.second);
    };
    DuplicateFindings findings;
    for (AcousticGroup& g : acousticGroups(pass, stored.size(), threshold))
        if (!suppressedAcousticSignatures.contains(g.id))
            findings.acousticGroups.push_back(std::move(g));
    findings.nameCollisions =
        nameCollisions(findings.acousticGroups, nameKeys, fingerprinted, suppressedNameKeys);
    return findings;
}

std::size_t DuplicateFinder::threadCount() {
    return PrintPairCounter::threadCount();
}

std::vector<AcousticGroup> DuplicateFinder::acousticGroups(const PrintPass& pass, std::size_t expectedPrints,
                                                           double threshold, std::size_t valuesPerPass) {
    return acousticGroups([&pass](std::size_t, const PrintEach& each) { pass(each); }, 1, expectedPrints,
                          threshold, valuesPerPass);
}

namespace {

using CountedPrint = PrintPairCounter::Print;

// The matches among the counted prints, by their place: a pair matches when the values it shares
// reach the threshold of the smaller print's distinct values and their durations agree. Taken in
// pair order, so that the averages are summed the same way every time.
std::vector<std::vector<std::pair<std::size_t, double>>> matchesOf(const PrintPairCounter::Counts& counts,
                                                                   double threshold) {
    const std::size_t n = counts.prints.size();
    std::vector<std::vector<std::pair<std::size_t, double>>> edges(n);
    for (const auto& [key, count] : counts.shared) {
        const std::size_t a = key / n, b = key % n;
        const CountedPrint& pa = counts.prints[a];
        const CountedPrint& pb = counts.prints[b];
        const std::size_t m = std::min(pa.distinct, pb.distinct);
        if (m == 0)
            continue;
        const double similarity = static_cast<double>(count) / static_cast<double>(m);
        if (threshold <= similarity && DuplicateFinder::durationsAgree(pa.seconds, pb.seconds)) {
            edges[a].emplace_back(b, similarity);
            edges[b].emplace_back(a, similarity);
        }
    }
    return edges;
}

// The connected parts of the matches, largest first: each a group of its members in id order, its
// signature and its members' average similarity.
std::vector<AcousticGroup> groupsOf(const std::vector<CountedPrint>& prints,
                                    const std::vector<std::vector<std::pair<std::size_t, double>>>& edges) {
    std::vector<AcousticGroup> groups;
    std::vector<bool> visited(prints.size(), false);
    for (std::size_t start = 0; start < prints.size(); ++start) {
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
            firsts.push_back(prints[i].firstHash);
            ids.push_back(prints[i].id); // ascending text already: the prints come in id order
        }
        groups.push_back({signatureOf(std::move(firsts)), std::move(ids),
                          edgeCount ? edgeSum / static_cast<double>(edgeCount) : 1.0});
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); });
    return groups;
}

} // namespace

std::vector<AcousticGroup> DuplicateFinder::acousticGroups(const PrintSlicePass& pass, std::size_t sliceCount,
                                                           std::size_t expectedPrints, double threshold,
                                                           std::size_t valuesPerPass) {
    const PrintPairCounter::Counts counts = PrintPairCounter::count(
        pass, sliceCount, expectedPrints, {valuesPerPass, kMinDistinctHashes, kMaxTracksPerHash});
    return groupsOf(counts.prints, matchesOf(counts, threshold));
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
    // Nearly every key names one track: they are counted first, and only the keys named twice or
    // more are gathered and sorted (a tree of every key took tens of milliseconds at 20,000 tracks).
    std::unordered_map<std::string_view, std::uint32_t> named;
    named.reserve(nameKeys.size());
    for (const auto& entry : nameKeys)
        ++named[entry.second];
    std::vector<std::pair<std::string_view, UUID>> shared;
    for (const auto& [id, key] : nameKeys)
        if (named.find(key)->second >= 2 && !suppressedNameKeys.contains(key))
            shared.emplace_back(key, id);
    // Keys in ascending order, so that equal-sized collisions come out the same way every time.
    std::sort(shared.begin(), shared.end());
    for (std::size_t begin = 0, end = 0; begin < shared.size(); begin = end) {
        const std::string_view key = shared[begin].first;
        std::vector<UUID> ids;
        for (end = begin; end < shared.size() && shared[end].first == key; ++end)
            ids.push_back(shared[end].second);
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
        collisions.push_back({std::string(key), sortedByText(std::move(ids))});
    }

    std::stable_sort(collisions.begin(), collisions.end(),
                     [](const auto& a, const auto& b) { return a.trackIDs.size() > b.trackIDs.size(); });
    return collisions;
}
} // namespace KestruneCore
