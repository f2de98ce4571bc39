#include "App/Shared/SheetDialog.h"

#include <QCloseEvent>

SheetDialog::SheetDialog(QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    setModal(true);
}

void SheetDialog::present() {
    open();
}

void SheetDialog::dismiss() {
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
    event->ignore();
    emit dismissRequested();
}
