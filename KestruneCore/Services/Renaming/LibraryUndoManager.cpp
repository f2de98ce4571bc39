#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"

namespace KestruneCore {

LibraryUndoManager::UndoResult LibraryUndoManager::undoLast() {
    std::optional<KestruneSupport::Date> tagTime;
    try {
        tagTime = tagUndo_.lastReceiptDate();
    } catch (const std::exception&) {
        // An unreadable tag log counts as empty; the rename log decides.
    }
    std::optional<KestruneSupport::Date> renameTime;
    try {
        auto receipts = renameLog_.findAll();
        if (!receipts.empty())
            renameTime = receipts.front().renamedAt;
    } catch (const std::exception&) {
        // Likewise for the rename log.
    }
    if (!tagTime && !renameTime)
        return {};
    if (!tagTime)
        return dispatchRename();
    if (!renameTime)
        return dispatchTag();
    return renameTime->milliseconds() > tagTime->milliseconds() ? dispatchRename() : dispatchTag();
}

LibraryUndoManager::UndoResult LibraryUndoManager::dispatchTag() {
    const TagUndoing::Result r = tagUndo_.undoLast();
    switch (r.kind) {
    case TagUndoing::Result::Kind::undone:
        return {UndoResult::Kind::undoneTagWrite, r.fileURL, r.fieldCount, {}};
    case TagUndoing::Result::Kind::failed:
        return {UndoResult::Kind::failed, {}, 0, r.reason};
    case TagUndoing::Result::Kind::nothingToUndo:
        break;
    }
    return {};
}

LibraryUndoManager::UndoResult LibraryUndoManager::dispatchRename() {
    const RenameUndoManager::UndoResult r = renameUndo_.undoLast();
    switch (r.kind) {
    case RenameUndoManager::UndoResult::Kind::undone:
        return {UndoResult::Kind::undoneRename, r.restoredPath, 0, {}};
    case RenameUndoManager::UndoResult::Kind::failed:
        return {UndoResult::Kind::failed, {}, 0, r.reason};
    case RenameUndoManager::UndoResult::Kind::nothingToUndo:
        break;
    }
    return {};
}

} // namespace KestruneCore
