/*
 * Shows the store's current fault as a coloured strip and hides when there is none. The store's
 * faultChanged signal leads to update, which derives text, visibility and button from the fault as
 * it stands. The button asks the library to move the damaged file aside; the strip's message then
 * changes through the same signal, not in the click handler.
 */
#include "App/Library/LibraryFaultBanner.h"

#include <QHBoxLayout>
#include <QMessageBox>

#include "App/Library/LibraryViewModel.h"
#include "KestruneSupport/FileErrorText.h"
#include "KestruneSupport/FileOps.h"

using KestruneCore::LibraryFault;

LibraryFaultBanner::LibraryFaultBanner(LibraryViewModel& library, QWidget* parent)
    : QWidget(parent), library_(library) {
    setObjectName("LibraryFaultBanner");
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    // The selector names this object, so the label and the button inside do not inherit the tint
    // and border.
    setStyleSheet("#LibraryFaultBanner { background: rgba(255,59,48,24); border-bottom: 1px solid "
                  "rgba(255,59,48,80); }");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    text_ = new QLabel;
    // Reasons and paths may contain characters such as < that rich text would take for markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text_, 1);
    moveAside_ = new QPushButton(tr("Move Aside and Start a New Library"));
    connect(moveAside_, &QPushButton::clicked, this, &LibraryFaultBanner::moveAside);
    layout->addWidget(moveAside_);
    connect(&library_.store(), &LibraryStore::faultChanged, this, &LibraryFaultBanner::update);
    // Picks up a fault that arose before the connection above was made.
    update();
}

void LibraryFaultBanner::update() {
    const auto& fault = library_.store().fault();
    setVisible(fault.has_value());
    // The old text stays in the hidden label; the next fault overwrites it.
    if (!fault)
        return;
    const QString path = QString::fromStdString(fault->path.string());
    const QString reason = QString::fromStdString(fault->reason);
    QString text;
    switch (fault->kind) {
    case LibraryFault::Kind::unavailable:
        // Both values go into one arg call. Chained calls would search the reason again, and a
        // reason containing %2 would have the path put into it.
        text = tr("The library could not be opened, so nothing is saved. %1 (%2)").arg(reason, path);
        break;
    case LibraryFault::Kind::damaged:
        text = tr("The library database is damaged. You can move it aside, keeping it, and start a new "
                  "library; your folders stay and are scanned again. (%1)")
                   .arg(path);
        break;
    case LibraryFault::Kind::foreignFile:
        text =
            tr("The library cannot be used: the file belongs to another program and was left unchanged (%1).")
                .arg(path);
        break;
    case LibraryFault::Kind::readOnly:
        text = tr("The library is read-only, so scans are not saved. %1 (%2)").arg(reason, path);
        break;
    case LibraryFault::Kind::newerVersion:
        text = tr("This library was saved by a newer version of Velmora, so this version leaves it unchanged "
                  "and saves nothing. Open it with the newer version. (%1)")
                   .arg(path);
        break;
    }
    text_->setText(text);
    // For the other kinds the file is unreachable, read-only, or to be left as it is, so no move
    // is offered.
    moveAside_->setVisible(fault->kind == LibraryFault::Kind::damaged);
}

void LibraryFaultBanner::moveAside() {
    try {
        const auto movedTo = library_.moveDamagedLibraryAside();
        text_->setToolTip(
            tr("The damaged library was kept as %1").arg(QString::fromStdString(movedTo.string())));
    } catch (const std::exception& e) {
        // The store logged the error with its paths; the user learns what stopped the move.
        const auto* file = dynamic_cast<const KestruneSupport::FileOpError*>(&e);
        // A FileOpError alone carries an error number to put into words; other exceptions send the
        // user to the log.
        const std::string reason = file ? KestruneSupport::fileErrorSummary(file->errorNumber())
                                        : std::string("the details are in the debug log");
        QMessageBox::warning(this, tr("Library"),
                             tr("The library could not be moved aside, so it stays as it is: %1.")
                                 .arg(QString::fromStdString(reason)));
    }
}
