#pragma once

#include <QDialog>

// A sheet: a window-modal dialog that never closes itself. Escape and the window's close button
// only report `dismissRequested`; the presenter, which owns the flow, decides and ends the sheet
// with `dismiss()`.
class SheetDialog : public QDialog {
    Q_OBJECT
public:
    explicit SheetDialog(QWidget* parent = nullptr);

    // Shows it over its window without blocking.
    void present();
    void dismiss();

    void reject() override;

signals:
    void dismissRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool dismissing_ = false;
};
