#include "KestruneCore/Services/Renaming/RenameLogRepository.h"

#include "KestruneCore/Support/FileURL.h"

namespace KestruneCore {

void RenameLogRepository::record(const RenameReceipt& receipt) {
    dbPool_.write([&](DatabaseConnection& db) {
        db.execute(
            "INSERT INTO rename_log (id, track_id, old_path, new_path, renamed_at) VALUES (?, ?, ?, ?, ?)",
            {receipt.id.uuidString(), receipt.trackID.uuidString(), fileURLString(receipt.oldPath),
             fileURLString(receipt.newPath), formatToolkitDate(receipt.renamedAt)});
    });
}

} // namespace KestruneCore
