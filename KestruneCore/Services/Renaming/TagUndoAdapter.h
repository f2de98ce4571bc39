#pragma once

#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"

namespace KestruneCore {

// The tag undo manager as the library undo sees it: the newest undoable write and its undo.
class TagUndoAdapter : public TagUndoing {
public:
    explicit TagUndoAdapter(TagUndoManager& manager) : manager_(manager) {}

    std::optional<KestruneSupport::Date> lastReceiptDate() override;
    Result undoLast() override;

private:
    TagUndoManager& manager_;
};

} // namespace KestruneCore
