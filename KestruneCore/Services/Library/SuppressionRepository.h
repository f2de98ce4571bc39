#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// Which finder a dismissed duplicate group came from.
enum class SuppressionKind { acoustic, nameCollision };

std::string toString(SuppressionKind kind);
std::optional<SuppressionKind> suppressionKindFromString(std::string_view raw);

// Duplicate groups the user dismissed, by signature, in table dedup_suppression.
class SuppressionRepository {
public:
    explicit SuppressionRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Adds a row for every call, also for a signature already there.
    void add(SuppressionKind kind, const std::string& signature,
             const std::vector<KestruneSupport::UUID>& trackIDs, const std::optional<std::string>& reason);
    std::set<std::string> signatures(SuppressionKind kind);
    // Removes every row of the signature, of either kind.
    void remove(const std::string& signature);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
