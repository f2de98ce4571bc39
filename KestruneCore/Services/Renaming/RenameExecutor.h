#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Renaming/RenamePlanner.h"
#include "KestruneSupport/DebugLog.h"

namespace KestruneCore {

// Hands a moved file's new identity to whoever keeps tracks in memory; callable from any thread.
using RenameApplyInMemory =
    std::function<void(const KestruneSupport::UUID& trackID, const std::filesystem::path& url,
                       const FileFingerprint& fingerprint)>;

// Why a planned rename was not carried out. Its text (what()) is the case name with its payload,
// e.g. `targetExistsAtExec(path: "/Music/b.mp3")`.
class RenameExecutorError : public std::runtime_error {
public:
    enum class Case {
        planNotApplicable,
        sourceMissingAtExec,
        // The file at the old path, or its folder, is no longer the one the plan was made for.
        fileChangedAtExec,
        targetExistsAtExec,
        fileMoveFailed,
        dbUpdateFailed
    };

    static RenameExecutorError planNotApplicable(const RenamePlanStatus& status);
    static RenameExecutorError sourceMissingAtExec(const std::string& path);
    static RenameExecutorError fileChangedAtExec(const std::string& path);
    static RenameExecutorError targetExistsAtExec(const std::string& path);
    // `errorNumber`: the system's errno for the failed move, 0 when unknown.
    static RenameExecutorError fileMoveFailed(const std::string& reason, int errorNumber = 0);
    // `rolledBack`: the file is back at its old path. Only then does the text say so.
    static RenameExecutorError dbUpdateFailed(const std::string& reason, bool rolledBack);

    Case kind() const { return kind_; }
    const std::optional<RenamePlanStatus>& status() const { return status_; }
    // The path or reason payload.
    const std::string& detail() const { return detail_; }
    bool rolledBack() const { return rolledBack_; }
    int errorNumber() const { return errorNumber_; }

    bool operator==(const RenameExecutorError& o) const {
        return kind_ == o.kind_ && status_ == o.status_ && detail_ == o.detail_ &&
               rolledBack_ == o.rolledBack_;
    }

private:
    RenameExecutorError(Case kind, std::string text, std::optional<RenamePlanStatus> status,
                        std::string detail, bool rolledBack);
    Case kind_;
    std::optional<RenamePlanStatus> status_;
    std::string detail_;
    bool rolledBack_ = false;
    int errorNumber_ = 0;
};

// Carries out planned renames one at a time: checks the plan against the disk again (the folder
// must still be a folder, not a symbolic link put in its place, and the file the same file, by
// device, inode, size and modification time, as when it was planned), moves the file within
// that opened folder without replacing anything (through a hidden sibling where the filesystem refuses a
// letter-case change), points the track's row at the new path, moves the file back when that
// fails, hands the new identity to `applyInMemory` and records a receipt for the undo.
class RenameExecutor {
public:
    struct Outcome {
        RenameReceipt receipt;
        // Set when the receipt could not be recorded: the rename stands but cannot be undone.
        std::optional<std::string> receiptNotRecorded;
        bool undoable() const { return !receiptNotRecorded; }
    };

    RenameExecutor(PersistenceController& persistence, RenameLogRepository& log,
                   RenameApplyInMemory applyInMemory, KestruneSupport::DebugLog* debugLog = nullptr);

    // Throws RenameExecutorError, or FileOpError when the source's attributes cannot be read.
    Outcome execute(const RenamePlan& plan);

private:
    PersistenceController& persistence_;
    RenameLogRepository& log_;
    RenameApplyInMemory applyInMemory_;
    KestruneSupport::DebugLog* debugLog_;
    std::mutex mutex_;
};

// The identity of a file that was just moved (path as given, size and modification time).
FileFingerprint fingerprintOf(const std::filesystem::path& path, const struct stat& st);

} // namespace KestruneCore
