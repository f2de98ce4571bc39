#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// One file rename, as the journal keeps it.
struct RenameReceipt {
    KestruneSupport::UUID id;
    KestruneSupport::UUID trackID;
    std::filesystem::path oldPath;
    std::filesystem::path newPath;
    KestruneSupport::Date renamedAt;

    bool operator==(const RenameReceipt&) const = default;
};

// The journal of renames in table rename_log of the library database. Ids are stored as upper-case
// UUID text, paths as file URLs and times as "yyyy-MM-dd HH:mm:ss.SSS" UTC text, which sorts in
// time order and compares directly with the tag write log's times.
class RenameLogRepository {
public:
    // A row that cannot stand for a rename (an id that is not a UUID, a path that is not a file
    // URL, a time that is not a date): left out of every read, never patched up.
    struct SkippedRow {
        std::string id; // the row's id text as stored
        std::string reason;
        bool operator==(const SkippedRow&) const = default;
    };

    explicit RenameLogRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Inserts one row in one write; the database's error propagates unchanged.
    void record(const RenameReceipt& receipt);
    std::optional<RenameReceipt> findByID(const KestruneSupport::UUID& id,
                                          std::vector<SkippedRow>* skipped = nullptr);
    // Every usable row, newest first; rows left out are listed in `skipped` when given.
    std::vector<RenameReceipt> findAll(std::vector<SkippedRow>* skipped = nullptr);
    // Deletes the row of an id; an id without a row is no error.
    void remove(const KestruneSupport::UUID& id);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
