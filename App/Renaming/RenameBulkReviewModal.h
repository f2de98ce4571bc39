#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "App/Shared/SheetDialog.h"
#include "KestruneCore/Services/Renaming/RenamePlanner.h"

class QCheckBox;
class QLabel;
class QListView;
class QPushButton;
class RenameBulkReviewListModel;
class RenameTemplateEditor;

// The review before a bulk rename: the template editor with its live preview, one row per planned
// rename with filters and bulk ticking, and Apply with the ticked plans that can be carried out.
// It owns its review model (planned once when the sheet is made, again on every template edit) and
// never closes itself.
class RenameBulkReviewModal : public SheetDialog {
    Q_OBJECT
public:
    RenameBulkReviewModal(std::vector<KestruneCore::RenamePlanner::Input> tracks,
                          const QString& initialTemplate, std::optional<KestruneCore::Track> previewTrack,
                          std::optional<KestruneCore::ReadTags> previewTags, QWidget* parent = nullptr);
    ~RenameBulkReviewModal() override;

    RenameBulkReviewListModel& model() { return *vm_; }
    RenameTemplateEditor& editor() { return *editor_; }
    QCheckBox& showNoops() { return *showNoops_; }
    QCheckBox& showConflicts() { return *showConflicts_; }
    QLabel& showingLabel() { return *showing_; }
    QPushButton& applyButton() { return *apply_; }
    QPushButton& cancelButton() { return *cancel_; }
    QPushButton& selectAllVisibleButton() { return *selectAll_; }
    QPushButton& deselectAllButton() { return *deselectAll_; }
    QListView& list() { return *list_; }

signals:
    void applyRequested(const std::vector<KestruneCore::RenamePlan>& plans);
    void cancelRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void update();

    std::unique_ptr<RenameBulkReviewListModel> vm_;
    RenameTemplateEditor* editor_;
    QCheckBox* showNoops_;
    QCheckBox* showConflicts_;
    QLabel* showing_;
    QListView* list_;
    QPushButton* selectAll_;
    QPushButton* deselectAll_;
    QPushButton* cancel_;
    QPushButton* apply_;
};
