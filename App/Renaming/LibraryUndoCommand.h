#pragma once

#include <QFuture>
#include <QObject>
#include <QString>

#include "App/Shared/AppContext.h"
#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"

class LibraryStore;
class TagWritingEnvironment;

// "Undo Last Library Action": undoes the newer of the last tag write and the last rename, off the
// window's thread, writes its "undo" line to the debug log and says what happened, or why nothing
// did, for the status strip. Activations while one runs are carried out after it, in turn.
class LibraryUndoCommand : public QObject {
    Q_OBJECT
public:
    // `applyInMemory` hands a file's restored name to the list it is listed in.
    LibraryUndoCommand(const AppContext& context, KestruneCore::RenameApplyInMemory applyInMemory,
                       QObject* parent = nullptr);

    void run();
    bool isRunning() const { return running_; }

    // How an activation ended, for the sign beside its text: `limited` is nothing undone because
    // part of the undo is unavailable (no library database, tag writing off).
    enum class Ending { undone, nothingToUndo, failed, limited };

    // The status strip's text for an outcome.
    static QString describe(const KestruneCore::LibraryUndoManager::UndoResult& result);

signals:
    void finished(const QString& outcome, LibraryUndoCommand::Ending ending);

private:
    void startOne();

    LibraryStore& store_;
    KestruneSupport::DebugLog& log_;
    TagWritingEnvironment& environment_;
    KestruneCore::RenameApplyInMemory applyInMemory_;
    bool running_ = false;
    int queued_ = 0;
    // The undo under way, waited for when the library's store closes.
    QFuture<void> current_;
};
