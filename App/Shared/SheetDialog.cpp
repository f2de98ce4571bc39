/*
 * Implements a dialog that turns Escape and the close button into a request signal and ends only
 * through dismiss(), plus helpers for its common parts. One flag, dismissing_, tells the two cases
 * apart in reject and closeEvent.
 */
#include "App/Shared/SheetDialog.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QShortcut>

SheetDialog::SheetDialog(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setModal(true);
    // The window's menu is out of reach while a sheet is up; Quit is not. It closes the window, which
    // ends the program and with it what the sheet runs.
    auto* quit = new QShortcut(QKeySequence::Quit, this);
    connect(quit, &QShortcut::activated, this, [this] {
        // The parent may be a widget deep inside the window, so window() finds the top-level one
        // to close.
        if (QWidget* parent = parentWidget())
            parent->window()->close();
    });
}

void SheetDialog::present() {
    open();
}

void SheetDialog::dismiss() {
    // Set before done(), so that a close event sent while the dialog ends is let through.
    dismissing_ = true;
    done(QDialog::Accepted);
}

void SheetDialog::reject() {
    if (dismissing_) {
        QDialog::reject();
        return;
    }
    emit dismissRequested();
}

void SheetDialog::closeEvent(QCloseEvent* event) {
    if (dismissing_) {
        QDialog::closeEvent(event);
        return;
    }
    // An accepted close event would hide the sheet before the presenter has decided.
    event->ignore();
    emit dismissRequested();
}

QLabel* SheetDialog::makeTitle(const QString& text, double scale) {
    auto* title = new QLabel(text);
    title->setTextFormat(Qt::PlainText);
    QFont f = title->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    return title;
}

QFrame* SheetDialog::makeDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QFont SheetDialog::monospaced(const QFont& base, double scale) {
    QFont f = base;
    f.setFamily("monospace");
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(base.pointSizeF() * scale);
    return f;
}
