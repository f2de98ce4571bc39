#pragma once

#include <QDialog>

class QFrame;
class QLabel;

// A sheet: a window-modal dialog that never closes itself. Escape and the window's close button
// only report `dismissRequested`; the presenter, which owns the flow, decides and ends the sheet
// with `dismiss()`. Quit (Ctrl+Q) closes the window under the sheet, as from the window's menu.
class SheetDialog : public QDialog {
    Q_OBJECT
public:
    explicit SheetDialog(QWidget* parent = nullptr);

    // Shows it over its window without blocking.
    void present();
    void dismiss();

    void reject() override;

    // The parts every sheet is made of: its semibold title (`scale` times the body size), the
    // dividers between its bands, and the monospaced face of file names and values.
    static QLabel* makeTitle(const QString& text, double scale);
    static QFrame* makeDivider();
    static QFont monospaced(const QFont& base, double scale = 1.0);

signals:
    void dismissRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool dismissing_ = false;
};
