/*
 * Holds the backup and the receipt of one guarded write and undoes it unless keep is called.
 * protect takes the snapshot, records the receipt and starts syncing the backup in the background,
 * and awaitBackup waits for that sync. A guard destroyed without keep restores a changed file, or
 * drops the receipt and backup of an unchanged one.
 */
#include "KestruneCore/Services/Tagging/Writers/TagWriteReceiptGuard.h"

#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore {

TagWriteReceiptGuard::TagWriteReceiptGuard(const GuardedTagWrite& write) : write_(write) {
    receipt_.id = KestruneSupport::UUID::random();
}

TagWriteReceiptGuard::~TagWriteReceiptGuard() {
    if (kept_ || !isProtected())
        return;
    if (changed_)
        putBack();
    else
        abandon();
}

void TagWriteReceiptGuard::protect(const KestruneSupport::StretchHashes& before) {
    // The snapshot comes first, so a failed backup leaves no receipt recorded.
    try {
        receipt_.backupPath = write_.backups.snapshot(write_.source, receipt_.id, write_.audio, before);
    } catch (const std::exception& e) {
        throw TagWriterError::backupFailure(e.what());
    }
    receipt_.fileURL = write_.url;
    receipt_.writtenAt = KestruneSupport::Date::now();
    for (TagField f : write_.fields)
        receipt_.changedFields.emplace_back(tagFieldName(f));
    // Element 1 is the audio's hash. It also serves as the hash afterwards, since a write stands
    // only if the audio is unchanged.
    receipt_.preWriteAudioSHA256 = before[1].sha256;
    receipt_.postWriteAudioSHA256 = before[1].sha256;
    if (write_.receipts.record)
        write_.receipts.record(receipt_);
    // The task holds its own copy of the path and so needs nothing from the guard.
    backupSynced_ =
        std::async(std::launch::async, [backup = receipt_.backupPath] { TagBackupStore::sync(backup); });
}

void TagWriteReceiptGuard::awaitBackup() {
    if (!backupSynced_.valid())
        return;
    try {
        // get rethrows a failed sync and empties the future, so a second call returns at once.
        backupSynced_.get();
    } catch (const std::exception& e) {
        throw TagWriterError::backupFailure(e.what());
    }
}

TagWriteReceipt TagWriteReceiptGuard::keep() {
    kept_ = true;
    return receipt_;
}

void TagWriteReceiptGuard::abandon() noexcept {
    // The sync must be done with the backup before it is removed.
    if (backupSynced_.valid())
        backupSynced_.wait();
    if (write_.receipts.retract)
        write_.receipts.retract(receipt_.id);
    std::error_code ec;
    std::filesystem::remove(receipt_.backupPath, ec);
}

void TagWriteReceiptGuard::putBack() noexcept {
    // The store logs a restore that fails; the error the caller sees is the one that made the
    // restore necessary.
    try {
        write_.backups.restore(receipt_.backupPath, write_.url, write_.locate);
    } catch (const std::exception&) {
    }
    if (write_.receipts.retract)
        write_.receipts.retract(receipt_.id);
}

} // namespace KestruneCore
