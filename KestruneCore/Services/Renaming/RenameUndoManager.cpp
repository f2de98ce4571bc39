/*
 * Takes back the newest readable rename in the log. undoLast() checks both names on disk, moves
 * the file, updates the library row, tells the in-memory side and removes the receipt last, so a
 * failed move or library update leaves the receipt for another try. The file and the database
 * cannot change in one transaction, so a failed row update is answered by moving the file forward
 * again. Unsuccessful outcomes pass through fail(), or through refuse() when the receipt itself
 * should go.
 */
#include "KestruneCore/Services/Renaming/RenameUndoManager.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/Unicode.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {
constexpr const char* kCategory = "renaming.undo";
}

// Without a log of its own the manager writes to the shared one; a log passed in must outlive the
// manager.
RenameUndoManager::RenameUndoManager(PersistenceController& persistence, RenameLogRepository& log,
                                     RenameApplyInMemory applyInMemory, KestruneSupport::DebugLog* debugLog)
    : persistence_(persistence), log_(log), applyInMemory_(std::move(applyInMemory)),
      debugLog_(debugLog ? *debugLog : KestruneSupport::DebugLog::shared()) {}

// The reason goes only to the caller; the debug log gets the fields, so technical detail belongs
// there.
RenameUndoManager::UndoResult RenameUndoManager::fail(const std::string& reason,
                                                      KestruneSupport::DebugLog::Fields fields) {
    debugLog_.log(kCategory, "failure", fields);
    return UndoResult::failed(reason);
}

RenameUndoManager::UndoResult RenameUndoManager::refuse(const RenameReceipt& receipt,
                                                        KestruneSupport::DebugLog::Fields fields,
                                                        const std::string& reason) {
    // The receipt goes, so that the next undo reaches the action before it.
    fields["receipt_id"] = receipt.id.uuidString();
    // The sentence about the next undo is added only once the receipt is really gone; if removal
    // fails, the next undo meets the same receipt again.
    try {
        log_.remove(receipt.id);
    } catch (const std::exception& e) {
        fields["receipt_delete_error"] = e.what();
        return fail(reason, fields);
    }
    return fail(reason + " Nothing was changed; the next undo goes to the change before it.", fields);
}

RenameUndoManager::UndoResult RenameUndoManager::undoLast() {
    std::vector<RenameReceipt> receipts;
    try {
        std::vector<RenameLogRepository::SkippedRow> skipped;
        receipts = log_.findAll(&skipped);
        // Unreadable rows are logged and passed over, so one bad row does not block the undo of
        // the others.
        for (const auto& row : skipped)
            debugLog_.log("renaming.log", "row_skipped", {{"id", row.id}, {"reason", row.reason}});
    } catch (const std::exception& e) {
        return fail("The list of renames could not be read; the details are in the debug log.",
                    {{"error", e.what()}});
    }
    if (receipts.empty()) {
        debugLog_.log(kCategory, "nothing_to_undo");
        return UndoResult::nothingToUndo();
    }
    // findAll() returns the newest first.
    const RenameReceipt r = receipts.front();
    const std::string oldPath = r.oldPath.string();

    const std::string newName = KestruneSupport::quotedForMessage(r.newPath.filename().string());
    const std::string oldName = KestruneSupport::quotedForMessage(r.oldPath.filename().string());
    struct stat st {};
    // lstat, because a rename moves the link itself: a symbolic link whose target is gone can
    // still be renamed back.
    if (::lstat(r.newPath.c_str(), &st) != 0)
        return refuse(
            r, {{"reason", "renamed_file_missing"}, {"path", KestruneSupport::storedPathText(r.newPath)}},
            fmt::format("{} is no longer where it was renamed to, so the rename cannot be undone.", newName));
    const bool caseOnly = RenameFiles::isCaseOnly(r.oldPath, r.newPath);
    // The undo runs backwards, so the new path is the source and the old path the target.
    const auto atOld = RenameFiles::targetState(r.newPath, r.oldPath);
    // sameFile without a mere change of letter case means a hard link: with "a.mp3" and "b.mp3" on
    // one inode the old name is occupied. For "song.mp3" and "Song.mp3" sameFile is the file
    // itself, and the undo goes on.
    if (atOld == RenameFiles::TargetState::taken ||
        (atOld == RenameFiles::TargetState::sameFile && !caseOnly))
        return refuse(
            r, {{"reason", "old_path_occupied"}, {"path", KestruneSupport::storedPathText(r.oldPath)}},
            fmt::format("Another file is now called {}, so {} cannot get that name back.", oldName, newName));

    const std::string temporaryPrefix = std::string(KestruneSupport::kHiddenWorkPrefix) + "undo-";
    try {
        RenameFiles::moveCaseAware(r.newPath, r.oldPath, temporaryPrefix);
    } catch (const KestruneSupport::FileOpError& e) {
        // Uses fail() and not refuse(): the cause may pass, so the receipt stays.
        return fail(fmt::format("{} could not be given its old name back; the details are in the debug log.",
                                newName),
                    {{"reason", "file_move_failed"}, {"error", e.what()}});
    }
    try {
        persistence_.updateTrackAbsolutePath(r.trackID, oldPath);
    } catch (const std::exception& e) {
        std::string detail = e.what();
        std::string reason =
            fmt::format("The library could not be updated, so {} keeps its new name.", newName);
        try {
            // Puts the file back where the library row still expects it. If this fails too, file
            // and library disagree, and the message to the user is replaced by one that says so.
            RenameFiles::moveCaseAware(r.oldPath, r.newPath, temporaryPrefix);
        } catch (const KestruneSupport::FileOpError& forward) {
            detail += fmt::format("; moving the file forward again failed ({}), it stays at \"{}\"",
                                  forward.what(), oldPath);
            reason = fmt::format("The library could not be updated: the file is called {} again, but the "
                                 "library still lists it as {}.",
                                 oldName, newName);
        }
        return fail(reason, {{"reason", "db_update_failed"}, {"error", detail}});
    }
    // stat follows links, unlike the check above, so the fingerprint describes the content behind
    // the name. The library already holds the old path here, and a failure does not take that
    // back.
    if (::stat(r.oldPath.c_str(), &st) != 0) {
        const std::string error = fmt::format("Cannot read \"{}\": {}", oldPath, std::strerror(errno));
        return fail(fmt::format("{} got its name back but could not be read afterwards.", oldName),
                    {{"error", error}});
    }
    // The callback may be empty. It runs only after the database has accepted the path, so memory
    // does not get ahead of the library.
    if (applyInMemory_)
        applyInMemory_(r.trackID, r.oldPath, fingerprintOf(r.oldPath, st));
    try {
        log_.remove(r.id);
    } catch (const std::exception& e) {
        // Reported as a failure although file and library are already restored; the receipt left
        // behind is refused by a later undo if nothing stands at the new name.
        return fail(
            fmt::format("{} got its name back, but the record of the rename could not be removed.", oldName),
            {{"error", e.what()}});
    }
    debugLog_.log(
        kCategory, "success",
        {{"receipt_id", r.id.uuidString()}, {"restored_path", KestruneSupport::storedPathText(r.oldPath)}});
    return UndoResult::undone(r.oldPath);
}

} // namespace KestruneCore
