#pragma once

#include <vector>

#include <QString>

#include "App/Shared/SheetDialog.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"

class QLabel;
class QLayout;
class QListView;
class QPushButton;
class SafetyPresetPicker;
class TagsBulkFilters;
class TagsBulkReviewListModel;

// The review before a bulk tag write: the safety preset, the filters, one row per track with its
// field-by-field changes, and the footer that ticks tracks and starts the write. Everything shown
// comes from the review model; the sheet reports the user's decision and never closes itself.
class TagsBulkReviewModal : public SheetDialog {
    Q_OBJECT
public:
    // `undoNotice`: why the writes of this launch cannot be undone, shown above the controls; empty
    // when they can. `skippedNotice`: which listed files are left out because their format's tags
    // are not written; empty when none are.
    TagsBulkReviewModal(TagsBulkReviewListModel& vm, const QString& undoNotice,
                        const QString& skippedNotice = {}, QWidget* parent = nullptr);

    TagsBulkReviewListModel& model() { return vm_; }
    QLabel& summaryLabel() { return *summary_; }
    QPushButton& writeButton() { return *write_; }
    QPushButton& cancelButton() { return *cancel_; }
    QPushButton& selectAllButton() { return *selectAll_; }
    QPushButton& deselectAllButton() { return *deselectAll_; }
    SafetyPresetPicker& presetPicker() { return *picker_; }
    TagsBulkFilters& filters() { return *filters_; }
    QListView& list() { return *list_; }
    QLabel* undoNoticeLabel() { return undoNotice_; }
    QLabel* skippedNoticeLabel() { return skippedNotice_; }

signals:
    void closeRequested();
    void writeRequested(const std::vector<KestruneCore::BulkTagWriteItem>& requests);

private:
    QLayout* buildHeader(const QString& undoNotice, const QString& skippedNotice);
    QWidget* buildExplainer();
    QLayout* buildControls();
    QWidget* buildList();
    QLayout* buildFooter();
    void update();

    TagsBulkReviewListModel& vm_;
    SafetyPresetPicker* picker_;
    TagsBulkFilters* filters_;
    QLabel* summary_;
    QLabel* undoNotice_ = nullptr;
    QLabel* skippedNotice_ = nullptr;
    QListView* list_;
    QPushButton* selectAll_;
    QPushButton* deselectAll_;
    QPushButton* cancel_;
    QPushButton* write_;
};
