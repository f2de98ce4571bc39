#pragma once

#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// The journal of tag writes in table tag_write_log of the library database: ids as upper-case
// UUID text, file locations as file URLs, times as "yyyy-MM-dd HH:mm:ss.SSS" in UTC. Every call
// passes the database's error on unchanged.
class TagWriteLogRepository {
public:
    // A row that does not describe a receipt (its id is no UUID, a location no file URL, its time
    // no time): it is reported with the reason, never read with made-up values.
    struct UnreadableRow {
        std::string id;
        std::string reason;
        bool operator==(const UnreadableRow&) const = default;
    };
    struct Entries {
        // Newest first.
        std::vector<TagWriteReceipt> receipts;
        std::vector<UnreadableRow> unreadable;
    };

    explicit TagWriteLogRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Inserts one row in one write, which has reached storage when this returns.
    void record(const TagWriteReceipt& receipt);
    // The receipt of that id; none when there is no row or the row is unreadable.
    std::optional<TagWriteReceipt> findByID(const KestruneSupport::UUID& id);
    // Every row, newest first by written_at.
    Entries findAll();
    // Deletes the row of that id; an id without a row is no error.
    void deleteReceipt(const KestruneSupport::UUID& id);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
