#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

#include "App/Renaming/RenameFlow.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"

class LibraryViewModel;
class RenameBulkProgressSheet;
class RenameBulkProgressViewModel;
class RenameBulkReviewModal;
#include "App/Shared/SheetDialog.h"
class TagWritingEnvironment;

// The library tab's bulk rename: reads the tags of every listed file, opens the review, and runs
// the applied plans in the progress sheet; one sheet at a time over the window, keyed by the flow's
// phase. Without a library database the review still works, but applying shows that renaming is
// unavailable and renames nothing.
class RenameFlowController : public QObject {
    Q_OBJECT
public:
    RenameFlowController(LibraryViewModel& library, TagWritingEnvironment& environment, QWidget* window);
    ~RenameFlowController() override;

    // "Rename files…": does nothing while a flow is open.
    void startRenameFlow();

    const std::optional<RenameFlow>& flow() const { return flow_; }
    SheetDialog* sheet() const { return sheet_; }
    RenameBulkReviewModal* reviewSheet() const;
    RenameBulkProgressSheet* progressSheet() const;
    RenameBulkProgressViewModel* progressModel() const { return progress_.get(); }
    // The text of the sheet shown instead of the progress when there is no library database.
    static QString unavailableText();
    // Hands a moved file's new identity to the library's list, on the window's thread; nothing
    // happens once the library is gone. For the rename executor and the rename undo.
    static KestruneCore::RenameApplyInMemory updatingLibrary(LibraryViewModel& library);

signals:
    // Before anything is read: the player lets go of its file, which may be renamed.
    void unloadPlayerRequested();
    void flowChanged();

private:
    void setFlow(std::optional<RenameFlow> flow);
    SheetDialog* makeSheet(const RenameFlow& flow);
    bool makeRenameExecutor();

    LibraryViewModel& library_;
    TagWritingEnvironment& environment_;
    QWidget* window_;
    std::optional<RenameFlow> flow_;
    bool preparing_ = false;
    QPointer<SheetDialog> sheet_;
    std::unique_ptr<KestruneCore::RenameLogRepository> renameLog_;
    std::unique_ptr<KestruneCore::RenameExecutor> executor_;
    std::unique_ptr<RenameBulkProgressViewModel> progress_;
};
