#pragma once

#include <QFileDialog>
#include <QString>

#include <memory>

// The dialog that asks for a music folder. It opens in the user's music folder (the home folder
// when there is none), never in whatever folder the program was started from; the window title is
// the question, the accept button the action.
std::unique_ptr<QFileDialog> makeFolderDialog(const QString& action, const QString& question);
