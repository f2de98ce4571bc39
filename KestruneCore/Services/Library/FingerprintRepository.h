#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// Acoustic fingerprints in table fingerprint, one per track, the hashes run-length coded.
class FingerprintRepository {
public:
    explicit FingerprintRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // The prints of the tracks still listed (not moved to review, not trashed) of the given
    // sources; nullopt or an empty list: of every source. Rows that cannot be a print are left out.
    std::unordered_map<KestruneSupport::UUID, Fingerprint>
    load(const std::optional<std::vector<KestruneSupport::UUID>>& forSourceIDs);
    // One stored print as it lies in the database: its hashes in their run-length form (HashRLE),
    // valid only during the call that hands it over.
    struct StoredRuns {
        KestruneSupport::UUID trackID;
        std::int64_t analyzerVersion = 0;
        double durationSeconds = 0;
        std::span<const std::uint8_t> runs;
    };
    // The stored prints of the tracks some sources list (not moved to review, not trashed), shared
    // out among slices that threads read at once: each print lies in exactly one slice, and every
    // pass over a slice hands over the same prints in the same order, all slices on one snapshot of
    // the library. Rows that cannot be a print are left out. Nothing is decoded and the file is read
    // without mapping it: a large library's prints pass through without staying in memory.
    class StoredRunsSlices {
    public:
        // The tracks the sources list, with a print or not.
        std::size_t listedTracks() const { return listed_.size(); }
        std::size_t sliceCount() const { return connections_.size(); }
        // One pass over slice `slice`: `body` once per print, one at a time. Different slices may be
        // read at once, each by one thread at a time.
        void pass(std::size_t slice, const std::function<void(const StoredRuns&)>& body) const;

    private:
        friend class FingerprintRepository;
        std::vector<DatabaseConnection*> connections_;
        std::unordered_set<KestruneSupport::UUID> listed_;
        // Each slice's ranges of row ids [first, end), read in this order.
        std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> ranges_;
    };
    // Runs `reader` inside one read of the library on `slices` connections of its own (one at least),
    // handing it the stored prints of the tracks the given sources list. The reader may pass over the
    // slices as often as it needs.
    void readStoredRuns(const std::vector<KestruneSupport::UUID>& forSourceIDs, std::size_t slices,
                        const std::function<void(const StoredRunsSlices&)>& reader);
    // The prints of the given tracks, whatever their status.
    std::unordered_map<KestruneSupport::UUID, Fingerprint>
    loadForTrackIDs(const std::vector<KestruneSupport::UUID>& trackIDs);

    // Saves the print of one track within the caller's write: a track's rows are written together.
    static void save(DatabaseConnection& db, const std::string& trackID, const Fingerprint& fingerprint,
                     KestruneSupport::Date computedAt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
