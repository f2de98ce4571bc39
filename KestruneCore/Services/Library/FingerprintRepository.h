#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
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
    std::unordered_map<UUID, Fingerprint> load(const std::optional<std::vector<UUID>>& forSourceIDs);
    // One stored print as it lies in the database: its hashes in their run-length form (HashRLE),
    // valid only during the call that hands it over.
    struct StoredRuns {
        UUID trackID;
        std::int64_t analyzerVersion = 0;
        double durationSeconds = 0;
        std::span<const std::uint8_t> runs;
    };
    // One pass over the stored prints: `body` once per print, one at a time.
    using StoredRunsPass = std::function<void(const std::function<void(const StoredRuns&)>&)>;
    // Runs `reader` inside one read of the library, handing it a pass over the stored prints of the
    // tracks the given sources list (not moved to review, not trashed); rows that cannot be a print
    // are left out. The reader may run the pass as often as it needs: each run goes over the same
    // prints in the same order, one snapshot of the library. Nothing is decoded and the file is read
    // without mapping it: a large library's prints pass through without staying in memory.
    void readStoredRuns(const std::vector<UUID>& forSourceIDs,
                        const std::function<void(const StoredRunsPass&)>& reader);
    // The prints of the given tracks, whatever their status.
    std::unordered_map<UUID, Fingerprint> loadForTrackIDs(const std::vector<UUID>& trackIDs);

    // Saves the print of one track within the caller's write: a track's rows are written together.
    static void save(DatabaseConnection& db, const std::string& trackID, const Fingerprint& fingerprint,
                     Date computedAt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
