#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Renaming/RenameUndoManager.h"
#include "KestruneSupport/Date.h"

namespace KestruneCore {

// What the library undo needs of the tag-writing side: the time of the newest tag write and a
// way to undo it. The tag undo manager with its write log implements it.
class TagUndoing {
public:
    struct Result {
        enum class Kind { undone, failed, nothingToUndo };
        Kind kind = Kind::nothingToUndo;
        std::filesystem::path fileURL{}; // undone
        int fieldCount = 0;              // undone: fields the write had changed
        std::string reason{};            // failed
    };

    virtual ~TagUndoing() = default;
    // The newest receipt's time, as stored (milliseconds); nullopt for an empty log. Throws
    // when the log cannot be read.
    virtual std::optional<KestruneSupport::Date> lastReceiptDate() = 0;
    // Undoes the newest tag write; never throws.
    virtual Result undoLast() = 0;
};

// "Undo Last Library Action": undoes whichever came last, the newest tag write or the newest
// rename. A rename is undone only when it is strictly newer; at equal times (the logs keep
// milliseconds) the tag write goes first. A log that cannot be read counts as empty.
class LibraryUndoManager {
public:
    struct UndoResult {
        enum class Kind { undoneTagWrite, undoneRename, failed, nothingToUndo };
        Kind kind = Kind::nothingToUndo;
        std::filesystem::path fileURL{}; // undoneTagWrite; undoneRename: the restored path
        int fieldCount = 0;              // undoneTagWrite
        std::string reason{};            // failed

        bool operator==(const UndoResult&) const = default;
    };

    LibraryUndoManager(TagUndoing& tagUndo, RenameUndoManager& renameUndo, RenameLogRepository& renameLog)
        : tagUndo_(tagUndo), renameUndo_(renameUndo), renameLog_(renameLog) {}

    UndoResult undoLast();

private:
    UndoResult dispatchTag();
    UndoResult dispatchRename();

    TagUndoing& tagUndo_;
    RenameUndoManager& renameUndo_;
    RenameLogRepository& renameLog_;
};

} // namespace KestruneCore
