#pragma once

#include <filesystem>
#include <string>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneSupport/DebugLog.h"

namespace KestruneCore {

// Undoes the newest rename in the rename log: moves the file back (through a hidden sibling where
// the filesystem refuses a letter-case change), points the track's row at the old path, moves the
// file forward again when that fails, and deletes the receipt. A rename that can never be undone
// (its file gone, its old name taken) is refused and its receipt dropped. Never throws; every outcome is a
// value and one "renaming.undo" line in the debug log.
class RenameUndoManager {
public:
    struct UndoResult {
        enum class Kind { undone, failed, nothingToUndo };
        Kind kind = Kind::nothingToUndo;
        std::filesystem::path restoredPath{}; // undone
        std::string reason{};                 // failed, for the user

        static UndoResult undone(std::filesystem::path p) { return {Kind::undone, std::move(p), {}}; }
        static UndoResult failed(std::string r) { return {Kind::failed, {}, std::move(r)}; }
        static UndoResult nothingToUndo() { return {}; }
        bool operator==(const UndoResult&) const = default;
    };

    RenameUndoManager(PersistenceController& persistence, RenameLogRepository& log,
                      RenameApplyInMemory applyInMemory, KestruneSupport::DebugLog* debugLog = nullptr);

    UndoResult undoLast();

private:
    UndoResult fail(const std::string& reason, KestruneSupport::DebugLog::Fields fields);
    // Declines the receipt for good (the renamed file is gone, or its old name is taken): it
    // leaves the log, so the undo never sticks on it.
    UndoResult refuse(const RenameReceipt& receipt, KestruneSupport::DebugLog::Fields fields,
                      const std::string& reason);

    PersistenceController& persistence_;
    RenameLogRepository& log_;
    RenameApplyInMemory applyInMemory_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
