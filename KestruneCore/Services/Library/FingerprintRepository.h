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
#include "KestruneCore/Support/Date.h"
#include "KestruneCore/Support/UUID.h"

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
    // Hands over the stored prints of the tracks the given sources list (not moved to review, not
    // trashed), one at a time, in no particular order; rows that cannot be a print are left out.
    // Nothing is decoded and the file is read without mapping it: a large library's prints pass
    // through once without staying in memory.
    void forEachStoredRuns(const std::vector<UUID>& forSourceIDs,
                           const std::function<void(const StoredRuns&)>& body);
    // The prints of the given tracks, whatever their status.
    std::unordered_map<UUID, Fingerprint> loadForTrackIDs(const std::vector<UUID>& trackIDs);

    // Saves the print of one track within the caller's write: a track's rows are written together.
    static void save(DatabaseConnection& db, const std::string& trackID, const Fingerprint& fingerprint,
                     Date computedAt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
