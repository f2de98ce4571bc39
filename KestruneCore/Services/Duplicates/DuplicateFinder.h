#pragma once

#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Duplicates/PrintPairCounter.h"
#include "KestruneSupport/UUID.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KestruneCore {

// Tracks whose fingerprints overlap so much that they are one recording.
struct AcousticGroup {
    // The group's signature (see DuplicateFinder::signature); suppressions are stored under it.
    std::string id;
    // Ascending by UUID text.
    std::vector<KestruneSupport::UUID> trackIDs;
    double averageSimilarity = 0;

    bool operator==(const AcousticGroup&) const = default;
};

// Tracks sharing one name key that no single acoustic group explains.
struct NameCollision {
    std::string id;
    std::vector<KestruneSupport::UUID> trackIDs;

    bool operator==(const NameCollision&) const = default;
};

struct DuplicateFindings {
    std::vector<AcousticGroup> acousticGroups;
    std::vector<NameCollision> nameCollisions;

    bool operator==(const DuplicateFindings&) const = default;
};

class DuplicateFinder {
public:
    // The default match threshold the duplicates view starts with.
    static constexpr double kDefaultThreshold = 0.85;
    // A value held by more tracks than this says nothing about any pair of them.
    static constexpr std::size_t kMaxTracksPerHash = 500;
    // Fingerprints of silence or of a few seconds of audio have so few distinct hashes that they
    // overlap with each other (and with anything) by chance; they join no acoustic group.
    static constexpr std::size_t kMinDistinctHashes = 16;
    // The overlap of the shorter print's hashes with the longer one's is complete when the shorter
    // lies inside the longer: a track inside a mix, or a radio edit inside its extended version.
    // One recording also lasts as long in every copy, within max(5 s, 5 % of the longer).
    static constexpr double kDurationToleranceSeconds = 5;
    static constexpr double kDurationToleranceShare = 0.05;
    static bool durationsAgree(double aSeconds, double bSeconds);
    // The hash values the grouping holds at once: a larger library's prints are read in several
    // passes, each keeping the values of one range of the hash space (64 MB of them).
    static constexpr std::size_t kValuesPerPass = std::size_t{1} << 24;

    // One print as a pass hands it over: its track, its duration in seconds and its hashes in their
    // stored run-length form (HashRLE), valid during the call.
    using PrintEach = PrintPairCounter::PrintEach;
    // Calls its argument once per print to compare (of the current version), the same prints in the
    // same order every time it runs.
    using PrintPass = std::function<void(const PrintEach&)>;

    // `tracks` is accepted for the caller's convenience and not read: the findings come from the
    // fingerprints, name keys and suppressions alone. Only prints of the current version
    // (Fingerprint::isCurrentVersion) are compared; any entry counts as fingerprinted for the name
    // collisions. Two prints match when their overlap reaches the threshold and their durations
    // agree (durationsAgree). The prints are taken by value and worked on in place: a caller that no longer
    // needs them moves them in, so that a large library's hashes are held once. The pairs are
    // counted on several threads.
    static DuplicateFindings find(const std::vector<Track>& tracks,
                                  std::unordered_map<KestruneSupport::UUID, Fingerprint> fingerprints,
                                  const std::unordered_map<KestruneSupport::UUID, std::string>& nameKeys,
                                  double threshold,
                                  const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                  const std::unordered_set<std::string>& suppressedNameKeys);

    // The acoustic groups among the prints `pass` hands over, largest first, none left out for a
    // suppression: two prints match when their overlap reaches the threshold and their durations
    // agree. The shared values are counted by PrintPairCounter, in passes of at most `valuesPerPass`
    // values (`expectedPrints`, the number of prints the caller expects, sizes the first pass).
    static std::vector<AcousticGroup> acousticGroups(const PrintPass& pass, std::size_t expectedPrints,
                                                     double threshold,
                                                     std::size_t valuesPerPass = kValuesPerPass);

    // One pass over one slice of the prints (see PrintPairCounter::PrintSlicePass).
    using PrintSlicePass = PrintPairCounter::PrintSlicePass;
    // As above, over the prints of `slices` slices, each read and taken apart on a thread of its own.
    // A track handed over twice fails the grouping, as does a slice that changes between passes.
    static std::vector<AcousticGroup> acousticGroups(const PrintSlicePass& pass, std::size_t slices,
                                                     std::size_t expectedPrints, double threshold,
                                                     std::size_t valuesPerPass = kValuesPerPass);
    // The threads the grouping works on: the slices a caller's prints are best read in.
    static std::size_t threadCount();

    // The tracks sharing one name key (from `nameKeys`, of which at least one has a print) that no
    // single one of `groups` holds, largest first, keys ascending among equals; suppressed keys are
    // left out.
    static std::vector<NameCollision>
    nameCollisions(const std::vector<AcousticGroup>& groups,
                   const std::unordered_map<KestruneSupport::UUID, std::string>& nameKeys,
                   const std::unordered_set<KestruneSupport::UUID>& fingerprinted,
                   const std::unordered_set<std::string>& suppressedNameKeys);

    // The first hash of each member, ascending, as eight upper-case hex digits joined with "-".
    static std::string signature(const std::vector<const Fingerprint*>& members);

    DuplicateFinder() = delete;
};

} // namespace KestruneCore
