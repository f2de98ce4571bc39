#pragma once

#include <QFileDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestruneSupport/DebugLog.h"

class FolderBookmarks;

// The dialog that asks for a music folder. It opens in the user's music folder (the home folder
// when there is none), never in whatever folder the program was started from; the window title is
// the question, the accept button the action.
std::unique_ptr<QFileDialog> makeFolderDialog(const QString& action, const QString& question);

// The open panel: a folder path, or nothing when the user cancels.
using PickFolder = std::function<std::optional<std::string>(const QString& prompt, const QString& message)>;

// The folder flagged duplicates are moved to: the remembered one, else one the user picks now
// (remembered for next time); nothing when the user cancels.
std::optional<std::string> pickReviewFolder(FolderBookmarks* bookmarks, const PickFolder& pickFolder,
                                            KestruneSupport::DebugLog& log);
