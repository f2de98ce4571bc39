#pragma once

#include <optional>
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
    // The prints of the given tracks, whatever their status.
    std::unordered_map<UUID, Fingerprint> loadForTrackIDs(const std::vector<UUID>& trackIDs);

    // Saves the print of one track within the caller's write: a track's rows are written together.
    static void save(DatabaseConnection& db, const std::string& trackID, const Fingerprint& fingerprint,
                     Date computedAt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
