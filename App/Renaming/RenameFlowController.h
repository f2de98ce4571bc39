#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>

#include "App/Renaming/RenameFlow.h"
#include "App/Shared/AppContext.h"
#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Tagging/TagReadJob.h"

class RenameBulkProgressSheet;
class RenameBulkProgressViewModel;
class RenameBulkReviewModal;
#include "App/Shared/SheetDialog.h"
class LibraryStore;
class TagWritingEnvironment;

// The library tab's bulk rename: reads the tags of every listed file, opens the review, and runs
// the applied plans in the progress sheet; one sheet at a time over the window, keyed by the flow's
// phase. Without a library database the review still works, but applying shows that renaming is
// unavailable and renames nothing.
class RenameFlowController : public QObject {
    Q_OBJECT
public:
    // `applyInMemory` hands a renamed file's new identity to the list it was listed in.
    RenameFlowController(const AppContext& context, KestruneCore::RenameApplyInMemory applyInMemory,
                         QWidget* window);
    ~RenameFlowController() override;

    // "Rename files…" for the listed tracks: does nothing while a flow is open.
    void startRenameFlow(std::vector<KestruneCore::Track> tracks);

    const std::optional<RenameFlow>& flow() const { return flow_; }
    SheetDialog* sheet() const { return sheet_; }
    RenameBulkReviewModal* reviewSheet() const;
    RenameBulkProgressSheet* progressSheet() const;
    RenameBulkProgressViewModel* progressModel() const { return progress_.get(); }
    // The text of the sheet shown instead of the progress when there is no library database.
    static QString unavailableText();

signals:
    // Before anything is read: the player lets go of its file, which may be renamed.
    void unloadPlayerRequested();
    void flowChanged();

private:
    void setFlow(std::optional<RenameFlow> flow);
    SheetDialog* makeSheet(const RenameFlow& flow);
    bool makeRenameExecutor();

    LibraryStore& store_;
    KestruneSupport::DebugLog& log_;
    TagWritingEnvironment& environment_;
    KestruneCore::RenameApplyInMemory applyInMemory_;
    QWidget* window_;
    std::optional<RenameFlow> flow_;
    // Reads the listed files' tags before the review opens.
    std::unique_ptr<JobWatcher<KestruneCore::TagReadOutcome>> preparation_;
    QPointer<SheetDialog> sheet_;
    std::unique_ptr<KestruneCore::RenameLogRepository> renameLog_;
    std::unique_ptr<KestruneCore::RenameExecutor> executor_;
    std::unique_ptr<RenameBulkProgressViewModel> progress_;
};
