#include "App/Library/FolderPicker.h"

#include <QDir>
#include <QStandardPaths>

std::unique_ptr<QFileDialog> makeFolderDialog(const QString& action, const QString& question) {
    QString start = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (start.isEmpty() || !QDir(start).exists())
        start = QDir::homePath();
    QString title = question;
    // A window title is a name, not a sentence.
    while (title.endsWith(QLatin1Char('.')))
        title.chop(1);
    auto dialog = std::make_unique<QFileDialog>(nullptr, title, start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setLabelText(QFileDialog::Accept, action);
    return dialog;
}
