#pragma once

#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/UUID.h"

#include <cstdint>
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

// The hashes of many prints side by side in a few large blocks, for the finder: no print has an
// allocation of its own. The finder turns each print's values into its distinct values, ascending.
class PrintSets {
public:
    // Prints without hashes are left out.
    void add(const UUID& id, double seconds, std::span<const std::uint32_t> hashes);
    // From the stored run-length form (HashRLE): the value of each run, without expanding it.
    void addRuns(const UUID& id, double seconds, std::span<const std::uint8_t> runs);
    std::size_t size() const { return entries_.size(); }

private:
    friend class DuplicateFinder;
    static constexpr std::size_t kChunkValues = std::size_t{1} << 22;
    struct Entry {
        UUID id;
        std::size_t chunk;
        std::uint32_t offset;
        std::uint32_t count;
        std::uint32_t first; // the print's first hash, for the group's signature
        double seconds;
    };
    struct Chunk {
        std::unique_ptr<std::uint32_t[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };
    std::uint32_t* reserve(std::size_t count);
    std::span<const std::uint32_t> values(std::size_t i) const;

    std::vector<Entry> entries_;
    std::vector<Chunk> chunks_;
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

    // `tracks` is accepted for the caller's convenience and not read: the findings come from the
    // fingerprints, name keys and suppressions alone. Only prints of the current version
    // (Fingerprint::isCurrentVersion) are compared; any entry counts as fingerprinted for the name
    // collisions. Two prints match when their overlap reaches the threshold and their durations
    // agree (durationsAgree). The prints are taken by value and worked on in place: a caller that no longer
    // needs them moves them in, so that a large library's hashes are held once. The pairs are
    // counted on several threads.
    static DuplicateFindings find(const std::vector<Track>& tracks,
                                  std::unordered_map<UUID, Fingerprint> fingerprints,
                                  const std::unordered_map<UUID, std::string>& nameKeys, double threshold,
                                  const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                  const std::unordered_set<std::string>& suppressedNameKeys);

    // The same over prints already gathered (of the current version only); `fingerprinted` holds
    // every track with a print of any version, for the name collisions.
    static DuplicateFindings find(PrintSets prints, const std::unordered_set<UUID>& fingerprinted,
                                  const std::unordered_map<UUID, std::string>& nameKeys, double threshold,
                                  const std::unordered_set<std::string>& suppressedAcousticSignatures,
                                  const std::unordered_set<std::string>& suppressedNameKeys);

    // The tracks sharing one name key (from `nameKeys`, of which at least one has a print) that no
    // single one of `groups` holds, largest first, keys ascending among equals; suppressed keys are
    // left out.
    static std::vector<NameCollision>
    nameCollisions(const std::vector<AcousticGroup>& groups,
                   const std::unordered_map<UUID, std::string>& nameKeys,
                   const std::unordered_set<UUID>& fingerprinted,
                   const std::unordered_set<std::string>& suppressedNameKeys);

    // The first hash of each member, ascending, as eight upper-case hex digits joined with "-".
    static std::string signature(const std::vector<const Fingerprint*>& members);

    DuplicateFinder() = delete;
};

} // namespace KestruneCore
