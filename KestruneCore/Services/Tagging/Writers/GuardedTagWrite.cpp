#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"

#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore {

namespace {

// A restore that fails leaves the backup for a later undo; the store logs the failure, and the
// error the caller sees is the one that made the restore necessary.
void putBack(TagBackupStore& backups, const std::filesystem::path& backup, const std::filesystem::path& url) {
    try {
        backups.restore(backup, url);
    } catch (const std::exception&) {
    }
}

} // namespace

TagWriteReceipt performGuardedWrite(const GuardedTagWrite& w) {
    const std::string path = w.url.string();
    if (w.fields.empty())
        throw TagWriterError::writeFailure(path, "no fields to write after policy");

    const UUID receiptID = UUID::random();
    std::filesystem::path backup;
    try {
        backup = w.backups.snapshot(w.url, receiptID, w.replacesWholeFile);
    } catch (const std::exception& e) {
        throw TagWriterError::backupFailure(e.what());
    }

    try {
        w.writeFile();
    } catch (const std::exception& e) {
        if (!w.replacesWholeFile)
            putBack(w.backups, backup, w.url);
        throw TagWriterError::writeFailure(path, e.what());
    }

    std::string postHash;
    try {
        postHash = w.postHash();
    } catch (const TagWriterError& e) {
        putBack(w.backups, backup, w.url);
        if (e.kind() == TagWriterError::Kind::writeFailure)
            throw;
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    } catch (const std::exception& e) {
        putBack(w.backups, backup, w.url);
        throw TagWriterError::writeFailure(path, std::string("post-write check: ") + e.what());
    }
    if (postHash != w.preHash) {
        putBack(w.backups, backup, w.url);
        throw TagWriterError::audioDataAltered(path, w.preHash, postHash);
    }

    TagWriteReceipt receipt;
    receipt.id = receiptID;
    receipt.fileURL = w.url;
    receipt.writtenAt = Date::now();
    for (TagField f : w.fields)
        receipt.changedFields.emplace_back(tagFieldName(f));
    receipt.backupPath = backup;
    receipt.preWriteAudioSHA256 = w.preHash;
    receipt.postWriteAudioSHA256 = postHash;
    return receipt;
}

} // namespace KestruneCore
