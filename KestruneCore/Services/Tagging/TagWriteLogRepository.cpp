#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"

#include "KestruneCore/Support/FileURL.h"
#include "KestruneCore/Support/Json.h"

namespace KestruneCore {

void TagWriteLogRepository::record(const TagWriteReceipt& receipt) {
    std::string changed = "[]";
    try {
        changed = Json(receipt.changedFields).dump(); // throws on text that is not UTF-8
    } catch (const std::exception&) {
    }
    dbPool_.write([&](DatabaseConnection& db) {
        db.execute("INSERT INTO tag_write_log (id, file_url, written_at, changed_fields_json, backup_path, "
                   "pre_audio_sha256, post_audio_sha256) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {receipt.id.uuidString(), fileURLString(receipt.fileURL),
                    formatToolkitDate(receipt.writtenAt), changed, fileURLString(receipt.backupPath),
                    receipt.preWriteAudioSHA256, receipt.postWriteAudioSHA256});
    });
}

} // namespace KestruneCore
