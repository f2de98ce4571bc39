#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "App/Shared/AppContext.h"
#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Models/FileFingerprint.h"
#include "KestruneCore/Services/Tagging/TagReadJob.h"
#include "KestruneCore/Services/Tagging/Bulk/TagsBulkReview.h"

#include "App/Shared/SheetDialog.h"
class TagWritingEnvironment;
class TagsBulkProgressSheet;
class TagsBulkProgressViewModel;
class TagsBulkReviewListModel;
class TagsBulkReviewModal;

// The library tab's bulk tag flow: reading every listed file's tags (the preparing sheet), the
// review, then the write with its progress; one sheet at a time over the window.
//
// What the review showed is what gets written: each file's request keeps only the fields its row
// showed as written, and a file that changed or vanished after its tags were read is not written
// at all but fails with that reason.
class BulkTagFlow : public QObject {
    Q_OBJECT
public:
    enum class Phase { none, preparing, review, writing };
    BulkTagFlow(const AppContext& context, QWidget* window);
    ~BulkTagFlow() override;

    // Why tag writing is off for this launch; empty when it works.
    QString unavailableReason() const;
    // Why writes of this launch cannot be undone; empty when they can.
    QString undoNotice() const;

    // "Write tags to files…" for the listed tracks: opens the preparing sheet at once and the
    // review when every file has been read. Does nothing while a flow is open or tag writing is off.
    void prepareBulkReview(std::vector<KestruneCore::Track> tracks);

    Phase phase() const { return phase_; }
    SheetDialog* sheet() const { return sheet_; }
    TagsBulkReviewListModel* reviewModel() const { return review_.get(); }
    TagsBulkReviewModal* reviewSheet() const;
    TagsBulkProgressViewModel* progressModel() const { return progress_.get(); }
    TagsBulkProgressSheet* progressSheet() const;

signals:
    void phaseChanged();

private:
    struct Prepared;
    void showReview(std::shared_ptr<Prepared> prepared);
    void write(const std::vector<KestruneCore::BulkTagWriteItem>& selected);
    void end();
    void present(SheetDialog* sheet, Phase phase);

    KestruneSupport::DebugLog& log_;
    TagWritingEnvironment& environment_;
    QWidget* window_;
    Phase phase_ = Phase::none;
    QPointer<SheetDialog> sheet_;
    std::unique_ptr<TagsBulkReviewListModel> review_;
    std::unique_ptr<TagsBulkProgressViewModel> progress_;
    // Reads the listed files' tags while the preparing sheet is up.
    std::unique_ptr<JobWatcher<KestruneCore::TagReadOutcome>> preparation_;
    // Each reviewed file as it was when its tags were read.
    std::unordered_map<std::string, KestruneCore::FileFingerprint> reviewedFiles_;
};
