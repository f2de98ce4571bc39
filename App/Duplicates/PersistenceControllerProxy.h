#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "KestruneCore/Models/Fingerprint.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Library/SuppressionRepository.h"
#include "KestruneCore/Support/UUID.h"

// The library reads and writes the duplicate finder needs. A conformer without a database
// returns empty results and ignores additions; errors of the store pass through. The duplicate
// finder reads on a worker thread while the window stays live, so every operation must be
// callable from any thread (the store gives each read its own snapshot).
class PersistenceControllerProxy {
public:
    virtual ~PersistenceControllerProxy() = default;

    // The current tracks of those folders, without the ones moved to review or trashed.
    virtual std::vector<KestruneCore::Track>
    tracksForSourceIDs(const std::vector<KestruneCore::UUID>& ids) = 0;
    virtual std::unordered_map<KestruneCore::UUID, KestruneCore::Fingerprint>
    loadFingerprints(const std::vector<KestruneCore::UUID>& forSourceIDs) = 0;
    // An entry for each given track that has a stored fingerprint.
    virtual std::unordered_map<KestruneCore::UUID, KestruneCore::Fingerprint>
    loadFingerprintsForTrackIDs(const std::vector<KestruneCore::UUID>& trackIDs) = 0;
    virtual std::unordered_map<KestruneCore::UUID, std::string>
    loadNameKeys(const std::vector<KestruneCore::UUID>& forSourceIDs) = 0;
    virtual std::set<std::string> loadSuppressions(KestruneCore::SuppressionKind kind) = 0;
    virtual void addSuppressionAcoustic(const std::string& signature,
                                        const std::vector<KestruneCore::UUID>& trackIDs) = 0;
    virtual void addSuppressionCollision(const std::string& signature,
                                         const std::vector<KestruneCore::UUID>& trackIDs) = 0;
};
