#pragma once

#include <vector>

#include "App/Shared/SheetDialog.h"
#include "KestruneCore/Services/Renaming/RenamePlanner.h"

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class RenameBulkProgressViewModel;

// The last step of a bulk rename: progress with the count and the file in hand and Cancel while
// the plans run; then "Rename complete" with the counts, one row per processed file with its
// outcome, and Done. It runs the plans when it is first shown.
class RenameBulkProgressSheet : public SheetDialog {
    Q_OBJECT
public:
    RenameBulkProgressSheet(RenameBulkProgressViewModel& vm, std::vector<KestruneCore::RenamePlan> plans,
                            QWidget* parent = nullptr);

    QLabel& titleLabel() { return *title_; }
    QLabel& countsLabel() { return *counts_; }
    QLabel& progressLabel() { return *count_; }
    QPushButton& cancelButton() { return *cancel_; }
    QPushButton& doneButton() { return *done_; }
    QListView& resultList() { return *results_; }

signals:
    void doneRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void update();

    RenameBulkProgressViewModel& vm_;
    std::vector<KestruneCore::RenamePlan> plans_;
    QLabel* title_;
    QLabel* counts_;
    QStackedWidget* content_;
    QProgressBar* bar_;
    QLabel* count_;
    QLabel* current_;
    QListView* results_;
    class RenameResultListModel* resultModel_;
    QPushButton* cancel_;
    QPushButton* done_;
};
