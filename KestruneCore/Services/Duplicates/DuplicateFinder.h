#pragma once

#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/UUID.h"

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
    std::vector<UUID> trackIDs;
    double averageSimilarity = 0;

    bool operator==(const AcousticGroup&) const = default;
};

// Tracks sharing one name key that no single acoustic group explains.
struct NameCollision {
    std::string id;
    std::vector<UUID> trackIDs;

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

    // `tracks` is accepted for the caller's convenience and not read: the findings come from the
    // fingerprints, name keys and suppressions alone. Only prints of the current version
    // (Fingerprint::isCurrentVersion) are compared; any entry counts as fingerprinted for the name
    // collisions. The prints are taken by value and worked on in place: a caller that no longer
    // needs them moves them in, so that a large library's hashes are held once. The pairs are
    // counted on several threads.
    static DuplicateFindings find(const std::vector<Track>& tracks,
                                  std::unordered_map<UUID, Fingerprint> fingerprints,
                                  const std::unordered_map<UUID, std::string>& nameKeys, double threshold,
                                  const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                  const std::unordered_set<std::string>& suppressedNameKeys);

    // The first hash of each member, ascending, as eight upper-case hex digits joined with "-".
    static std::string signature(const std::vector<const Fingerprint*>& members);

    DuplicateFinder() = delete;
};

} // namespace KestruneCore
