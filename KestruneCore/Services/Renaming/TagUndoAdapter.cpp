/*
 * Passes both calls on to the TagUndoManager it refers to and recasts that manager's result as the
 * library undo's own type, so the manager must outlive the adapter.
 */
#include "KestruneCore/Services/Renaming/TagUndoAdapter.h"

namespace KestruneCore {

std::optional<KestruneSupport::Date> TagUndoAdapter::lastReceiptDate() {
    return manager_.newestUndoableDate();
}

TagUndoing::Result TagUndoAdapter::undoLast() {
    const TagUndoManager::UndoResult r = manager_.undoLast();
    switch (r.kind) {
    case TagUndoManager::UndoResult::Kind::undone:
        return {Result::Kind::undone, r.fileURL, r.fieldCount, {}};
    case TagUndoManager::UndoResult::Kind::failed:
        // A failure carries only its reason, no file or count.
        return {Result::Kind::failed, {}, 0, r.reason};
    case TagUndoManager::UndoResult::Kind::nothingToUndo:
        break;
    }
    return {};
}

} // namespace KestruneCore
