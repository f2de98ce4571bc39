#include "KestruneCore/Services/Renaming/RenameUndoManager.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <fmt/format.h>

#include "KestruneCore/Support/FileOps.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {
constexpr const char* kCategory = "renaming.undo";
}

RenameUndoManager::RenameUndoManager(PersistenceController& persistence, RenameLogRepository& log,
                                     RenameApplyInMemory applyInMemory, DebugLog* debugLog)
    : persistence_(persistence), log_(log), applyInMemory_(std::move(applyInMemory)),
      debugLog_(debugLog ? *debugLog : DebugLog::shared()) {}

RenameUndoManager::UndoResult RenameUndoManager::fail(const std::string& reason, DebugLog::Fields fields) {
    debugLog_.log(kCategory, "failure", fields);
    return UndoResult::failed(reason);
}

RenameUndoManager::UndoResult RenameUndoManager::undoLast() {
    std::vector<RenameReceipt> receipts;
    try {
        std::vector<RenameLogRepository::SkippedRow> skipped;
        receipts = log_.findAll(&skipped);
        for (const auto& row : skipped)
            debugLog_.log("renaming.log", "row_skipped", {{"id", row.id}, {"reason", row.reason}});
    } catch (const std::exception& e) {
        return fail(e.what(), {{"error", e.what()}});
    }
    if (receipts.empty()) {
        debugLog_.log(kCategory, "nothing_to_undo");
        return UndoResult::nothingToUndo();
    }
    const RenameReceipt r = receipts.front();
    const std::string oldPath = r.oldPath.string(), newPath = r.newPath.string();

    struct stat st {};
    if (::lstat(r.newPath.c_str(), &st) != 0) {
        std::string deleteError;
        try {
            log_.remove(r.id);
        } catch (const std::exception& e) {
            deleteError = e.what();
        }
        DebugLog::Fields fields{{"reason", "renamed_file_missing"}, {"path", newPath}};
        if (!deleteError.empty())
            fields["receipt_delete_error"] = deleteError;
        return fail("Renamed file no longer at " + newPath, fields);
    }
    const bool caseOnly = RenameFiles::isCaseOnly(r.oldPath, r.newPath);
    const auto atOld = RenameFiles::targetState(r.newPath, r.oldPath);
    if (atOld == RenameFiles::TargetState::taken ||
        (atOld == RenameFiles::TargetState::sameFile && !caseOnly))
        return fail("Cannot restore: " + oldPath + " already exists",
                    {{"reason", "old_path_occupied"}, {"path", oldPath}});

    const std::string temporaryPrefix = std::string(kHiddenWorkPrefix) + "undo-";
    try {
        RenameFiles::moveCaseAware(r.newPath, r.oldPath, temporaryPrefix);
    } catch (const FileOpError& e) {
        return fail(e.what(), {{"reason", "file_move_failed"}, {"error", e.what()}});
    }
    try {
        persistence_.updateTrackAbsolutePath(r.trackID, oldPath);
    } catch (const std::exception& e) {
        std::string reason = e.what();
        try {
            RenameFiles::moveCaseAware(r.oldPath, r.newPath, temporaryPrefix);
        } catch (const FileOpError& forward) {
            reason += fmt::format("; moving the file forward again failed ({}), it stays at \"{}\"",
                                  forward.what(), oldPath);
        }
        return fail(reason, {{"reason", "db_update_failed"}, {"error", reason}});
    }
    if (::stat(r.oldPath.c_str(), &st) != 0) {
        const std::string error = fmt::format("Cannot read \"{}\": {}", oldPath, std::strerror(errno));
        return fail(error, {{"error", error}});
    }
    if (applyInMemory_)
        applyInMemory_(r.trackID, r.oldPath, fingerprintOf(r.oldPath, st));
    try {
        log_.remove(r.id);
    } catch (const std::exception& e) {
        return fail(e.what(), {{"error", e.what()}});
    }
    debugLog_.log(kCategory, "success", {{"receipt_id", r.id.uuidString()}, {"restored_path", oldPath}});
    return UndoResult::undone(r.oldPath);
}

} // namespace KestruneCore
