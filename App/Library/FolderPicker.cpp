/*
 * Builds the folder chooser and settles which folder takes the flagged duplicates. For the latter
 * it tries the first remembered review folder, then the caller's picker, and remembers a fresh
 * pick. Bookmarks and picker may each be absent.
 */
#include "App/Library/FolderPicker.h"

#include <QDir>
#include <QStandardPaths>

#include "App/Library/FolderBookmarks.h"
#include "KestruneSupport/PathText.h"

std::unique_ptr<QFileDialog> makeFolderDialog(const QString& action, const QString& question) {
    QString start = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // An empty location needs its own test: QDir of an empty string is the current directory,
    // which exists, so the dialog would open there.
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

std::optional<std::string> pickReviewFolder(FolderBookmarks* bookmarks, const PickFolder& pickFolder,
                                            KestruneSupport::DebugLog& log) {
    const auto note = [&log](const std::string& message,
                             const KestruneSupport::DebugLog::Fields& fields = {}) {
        log.log("library", message, fields);
    };
    note("reviewFolderURL begin");
    if (bookmarks) {
        try {
            auto entries = bookmarks->list(KestruneCore::SourceKind::reviewDestination);
            if (!entries.empty()) {
                // Just the first entry is tried. If resolving it throws, the catch below logs the
                // reason and the flow goes on to the picker.
                auto resolved = bookmarks->resolve(entries.front().id);
                note("reviewFolderURL: using bookmarked",
                     {{"path", KestruneSupport::storedPathText(resolved.path)}});
                return resolved.path;
            }
        } catch (const std::exception& e) {
            note("reviewFolderURL: bookmark unusable", {{"error", e.what()}});
        }
    }
    std::optional<std::string> picked;
    if (pickFolder)
        picked = pickFolder(
            QObject::tr("Choose Review Folder"),
            QObject::tr("Pick a folder where flagged duplicates will be moved. Reusable in future."));
    // No picker, a cancelled one and an empty path all end here, before anything is bookmarked.
    if (!picked || picked->empty()) {
        note("reviewFolderURL: user cancelled");
        return std::nullopt;
    }
    if (bookmarks) {
        try {
            // A failed save loses just the remembering: the picked folder is still returned for
            // this run.
            bookmarks->add(*picked, KestruneCore::SourceKind::reviewDestination);
            note("reviewFolderURL: picked + bookmarked",
                 {{"path", KestruneSupport::storedPathText(*picked)}});
        } catch (const std::exception& e) {
            note("reviewFolderURL: bookmark save FAILED",
                 {{"path", KestruneSupport::storedPathText(*picked)}, {"error", e.what()}});
        }
    }
    return picked;
}
