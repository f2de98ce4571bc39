#pragma once

#include <filesystem>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Support/Date.h"
#include "KestruneCore/Support/UUID.h"

namespace KestruneCore {

// One file rename, as the journal keeps it.
struct RenameReceipt {
    UUID id;
    UUID trackID;
    std::filesystem::path oldPath;
    std::filesystem::path newPath;
    Date renamedAt;

    bool operator==(const RenameReceipt&) const = default;
};

// The journal of renames in table rename_log of the library database.
class RenameLogRepository {
public:
    explicit RenameLogRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Inserts one row in one write; the database's error propagates unchanged.
    void record(const RenameReceipt& receipt);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
