#pragma once

#include <future>

#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"
#include "KestruneSupport/FileHashing.h"

namespace KestruneCore {

// The backup and the receipt of one guarded write, from before the file changes until the write is
// proved. Until the file has changed, giving up takes the receipt back and deletes the backup (the
// journal has put back what an in-place write began; a new file never placed changed nothing).
// After it has changed, giving up puts the backup back and takes the receipt back; the backup
// stays, so a restore that fails leaves it for a later undo.
class TagWriteReceiptGuard {
public:
    explicit TagWriteReceiptGuard(const GuardedTagWrite& write);
    ~TagWriteReceiptGuard();
    TagWriteReceiptGuard(const TagWriteReceiptGuard&) = delete;
    TagWriteReceiptGuard& operator=(const TagWriteReceiptGuard&) = delete;

    // Backs up what the write changes and records the receipt. A write changes no audio: the hash
    // it must leave is the one found (`before`'s middle stretch). The backup reaches storage in
    // the background, while the file is written.
    void protect(const KestruneSupport::StretchHashes& before);
    bool isProtected() const { return !receipt_.backupPath.empty(); }
    // Waits until the backup is on storage: before the write counts as done (until then an
    // in-place write is rolled back) and before a new file takes the old one's place.
    void awaitBackup();
    // The file now holds the new bytes.
    void fileChanged() { changed_ = true; }
    const TagWriteReceipt& receipt() const { return receipt_; }
    // The write is proved: the receipt and the backup stay.
    TagWriteReceipt keep();

private:
    void abandon() noexcept;
    void putBack() noexcept;

    const GuardedTagWrite& write_;
    TagWriteReceipt receipt_;
    std::future<void> backupSynced_;
    bool changed_ = false;
    bool kept_ = false;
};

} // namespace KestruneCore
