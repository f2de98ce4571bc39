#include "KestruneCore/Services/Tagging/TagUndoManager.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "KestruneSupport/Unicode.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// Whether two paths name the same folder (the data folder may lie below symbolic links).
bool sameFolder(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

TagUndoManager::TagUndoManager(TagWriteLogRepository& log, TagBackupStore& backupStore, AudioHasher audioHash,
                               KestruneSupport::DebugLog& debugLog)
    : log_(log), backupStore_(backupStore), audioHash_(std::move(audioHash)), debugLog_(debugLog) {}

std::optional<KestruneSupport::Date> TagUndoManager::newestUndoableDate() {
    auto entries = log_.findAll();
    if (entries.receipts.empty())
        return std::nullopt;
    return entries.receipts.front().writtenAt;
}

TagUndoManager::UndoResult TagUndoManager::fail(const std::string& reason, const std::string& detail) {
    debugLog_.log("tagging.undo", "failure", {{"error", detail}});
    return UndoResult::failed(reason);
}

TagUndoManager::UndoResult TagUndoManager::refuse(const TagWriteReceipt& receipt, const std::string& cause,
                                                  const std::string& reason) {
    // The receipt goes, so that the next undo reaches the write before it; the backup stays.
    KestruneSupport::DebugLog::Fields fields{
        {"receipt_id", receipt.id.uuidString()},
        {"path", KestruneSupport::storedPathText(receipt.fileURL)},
        {"backup_path", KestruneSupport::storedPathText(receipt.backupPath)},
        {"reason", cause}};
    try {
        log_.deleteReceipt(receipt.id);
    } catch (const std::exception& e) {
        fields["receipt_delete_error"] = e.what();
        debugLog_.log("tagging.undo", "refused", fields);
        return UndoResult::failed(reason);
    }
    debugLog_.log("tagging.undo", "refused", fields);
    return UndoResult::failed(reason + " Nothing was changed; the next undo goes to the change before it.");
}

TagUndoManager::UndoResult TagUndoManager::undoLast() {
    TagWriteLogRepository::Entries entries;
    try {
        entries = log_.findAll();
    } catch (const std::exception& e) {
        return fail("The list of tag writes could not be read; the details are in the debug log.", e.what());
    }
    for (const auto& row : entries.unreadable)
        debugLog_.log("tagging.undo", "skipped_row", {{"receipt_id", row.id}, {"reason", row.reason}});
    if (entries.receipts.empty()) {
        if (!entries.unreadable.empty())
            return fail(
                "The record of the last tag write is damaged, so it cannot be undone.",
                fmt::format("row {}: {}", entries.unreadable.front().id, entries.unreadable.front().reason));
        debugLog_.log("tagging.undo", "nothing_to_undo");
        return UndoResult::nothingToUndo();
    }

    const TagWriteReceipt& receipt = entries.receipts.front();
    const std::string name = KestruneSupport::quotedForMessage(receipt.fileURL.filename().string());
    const fs::path ownBackup = backupStore_.backupURL(receipt.id);
    // A backup kept elsewhere (the temporary folder of an earlier launch) is not trusted.
    if (receipt.backupPath.filename() != ownBackup.filename() ||
        !sameFolder(receipt.backupPath.parent_path(), ownBackup.parent_path()))
        return refuse(
            receipt, "backup_elsewhere",
            fmt::format("The backup of {} is no longer kept, so its tag write cannot be undone.", name));
    struct stat st {};
    if (::lstat(ownBackup.c_str(), &st) != 0)
        return refuse(receipt, "backup_missing",
                      fmt::format("The backup of {} is missing, so its tag write cannot be undone.", name));
    if (!S_ISREG(st.st_mode))
        return refuse(
            receipt, "backup_not_regular",
            fmt::format("The backup of {} is not a plain file, so its tag write cannot be undone.", name));

    // An in-place write that did not finish is rolled back before the file is looked at.
    backupStore_.journal().settle(receipt.fileURL);
    // Restoring over a file that changed since the write would throw that change away.
    std::string current;
    try {
        current = audioHash_(receipt.fileURL, receipt.fileURL);
    } catch (const std::exception& e) {
        debugLog_.log("tagging.undo", "check_failed",
                      {{"path", KestruneSupport::storedPathText(receipt.fileURL)}, {"error", e.what()}});
        return refuse(receipt, "file_unreadable",
                      fmt::format("{} is gone or cannot be read, so its tag write cannot be undone.", name));
    }
    if (current != receipt.postWriteAudioSHA256)
        return refuse(
            receipt, "changed_since",
            fmt::format("{} changed since its tags were written, so the write cannot be undone.", name));
    // A backup cut short (a crash while it was written, a damaged disk) must never replace a good
    // file: a whole copy is checked by its audio here, a backup of what changed by the SHA-256 of
    // the file it rebuilds, in the restore.
    if (TagBackupStore::holdsWholeFile(ownBackup)) {
        std::string backed;
        try {
            backed = audioHash_(receipt.fileURL, ownBackup);
        } catch (const std::exception&) {
        }
        if (backed != receipt.preWriteAudioSHA256)
            return refuse(
                receipt, "backup_damaged",
                fmt::format("The backup of {} is damaged, so its tag write cannot be undone.", name));
    }

    try {
        backupStore_.restore(ownBackup, receipt.fileURL);
    } catch (const DamagedBackupError&) {
        // Every later press would meet the same bytes: the receipt is passed, as for a missing backup
        // (the restore logged what it found).
        return refuse(receipt, "backup_damaged",
                      fmt::format("The backup of {} is damaged, so its tag write cannot be undone.", name));
    } catch (const std::exception& e) {
        return fail(fmt::format("The backup of {} could not be put back; the file was left as it was.", name),
                    e.what());
    }
    try {
        log_.deleteReceipt(receipt.id);
    } catch (const std::exception& e) {
        return fail(fmt::format("The tags of {} were restored, but the record of the write could not be "
                                "removed; the details are in the debug log.",
                                name),
                    e.what());
    }
    debugLog_.log("tagging.undo", "success",
                  {{"path", KestruneSupport::storedPathText(receipt.fileURL)},
                   {"receipt_id", receipt.id.uuidString()},
                   {"fields_reverted", joinedFieldNames(receipt.changedFields)}});
    return UndoResult::undone(receipt.fileURL, static_cast<int>(receipt.changedFields.size()));
}

} // namespace KestruneCore
