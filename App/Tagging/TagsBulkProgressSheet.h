#pragma once

#include <QString>

#include "App/Shared/SheetDialog.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class TagsBulkProgressViewModel;

// The sheet of a running bulk tag write: progress, the count, the file just written and Cancel;
// once the batch has ended the four counts, the failed files with their reasons and Done. It starts
// the batch when it is first shown; Done is reported, never acted on.
class TagsBulkProgressSheet : public SheetDialog {
    Q_OBJECT
public:
    // `undoNotice`: why the writes of this launch cannot be undone; empty when they can.
    TagsBulkProgressSheet(TagsBulkProgressViewModel& vm, const QString& undoNotice,
                          QWidget* parent = nullptr);

    QLabel& titleLabel() { return *title_; }
    QLabel& countLabel() { return *count_; }
    QLabel& failedSoFarLabel() { return *failedSoFar_; }
    QPushButton& cancelButton() { return *cancel_; }
    QPushButton& doneButton() { return *done_; }
    // "Accepted", "Failed", "Cancelled", "Total": the numbers shown.
    QString statText(int which) const;
    QListWidget& failureList() { return *failureList_; }
    QLabel& undoLabel() { return *undo_; }

signals:
    void doneRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void update();

    TagsBulkProgressViewModel& vm_;
    QString undoNotice_;
    QLabel* title_;
    QStackedWidget* body_;
    QProgressBar* bar_;
    QLabel* count_;
    QLabel* lastName_;
    QLabel* failedSoFar_;
    QPushButton* cancel_;
    QLabel* stats_[4];
    QWidget* failuresBox_;
    QListWidget* failureList_;
    QLabel* undo_;
    QPushButton* done_;
};
