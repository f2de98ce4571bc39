#include "KestruneCore/Services/Tagging/TagUndoManager.h"

#include <sys/stat.h>

#include <fmt/format.h>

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
                               DebugLog& debugLog)
    : log_(log), backupStore_(backupStore), audioHash_(std::move(audioHash)), debugLog_(debugLog) {}

std::optional<Date> TagUndoManager::newestUndoableDate() {
    auto entries = log_.findAll();
    if (entries.receipts.empty())
        return std::nullopt;
    return entries.receipts.front().writtenAt;
}

TagUndoManager::UndoResult TagUndoManager::fail(const std::string& reason) {
    debugLog_.log("tagging.undo", "failure", {{"error", reason}});
    return UndoResult::failed(reason);
}

TagUndoManager::UndoResult TagUndoManager::undoLast() {
    TagWriteLogRepository::Entries entries;
    try {
        entries = log_.findAll();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    for (const auto& row : entries.unreadable)
        debugLog_.log("tagging.undo", "skipped_row", {{"receipt_id", row.id}, {"reason", row.reason}});
    if (entries.receipts.empty()) {
        if (!entries.unreadable.empty())
            return fail(fmt::format("The tag write log entry \"{}\" cannot be undone: {}.",
                                    entries.unreadable.front().id, entries.unreadable.front().reason));
        debugLog_.log("tagging.undo", "nothing_to_undo");
        return UndoResult::nothingToUndo();
    }

    const TagWriteReceipt& receipt = entries.receipts.front();
    const fs::path ownBackup = backupStore_.backupURL(receipt.id);
    if (receipt.backupPath.filename() != ownBackup.filename() ||
        !sameFolder(receipt.backupPath.parent_path(), ownBackup.parent_path()))
        return fail(fmt::format("The backup of \"{}\" is not in the backup folder; nothing was changed.",
                                receipt.fileURL.string()));
    struct stat st {};
    if (::lstat(ownBackup.c_str(), &st) != 0)
        return fail(
            fmt::format("The backup of \"{}\" is missing; nothing was changed.", receipt.fileURL.string()));
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format("The backup of \"{}\" is not a regular file; nothing was changed.",
                                receipt.fileURL.string()));

    // An in-place write that did not finish is rolled back before the file is looked at.
    backupStore_.journal().settle(receipt.fileURL);
    // Restoring over a file that changed since the write would throw that change away.
    std::string current;
    try {
        current = audioHash_(receipt.fileURL, receipt.fileURL);
    } catch (const std::exception& e) {
        return fail(fmt::format("\"{}\" cannot be checked ({}); nothing was changed.",
                                receipt.fileURL.string(), e.what()));
    }
    if (current != receipt.postWriteAudioSHA256)
        return fail(
            fmt::format("\"{}\" changed since the write; nothing was changed.", receipt.fileURL.string()));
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
            return fail(fmt::format("The backup of \"{}\" is damaged; nothing was changed.",
                                    receipt.fileURL.string()));
    }

    try {
        backupStore_.restore(ownBackup, receipt.fileURL);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    try {
        log_.deleteReceipt(receipt.id);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    debugLog_.log("tagging.undo", "success",
                  {{"path", receipt.fileURL.string()},
                   {"receipt_id", receipt.id.uuidString()},
                   {"fields_reverted", joinedFieldNames(receipt.changedFields)}});
    return UndoResult::undone(receipt.fileURL, static_cast<int>(receipt.changedFields.size()));
}

} // namespace KestruneCore
