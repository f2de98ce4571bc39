#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QString>

#include "KestruneCore/Services/Renaming/LibraryUndoManager.h"

class LibraryViewModel;
class TagWritingEnvironment;

// "Undo Last Library Action": undoes the newer of the last tag write and the last rename, off the
// window's thread, writes its "undo" line to the debug log and says what happened, or why nothing
// did, for the status strip. Activations while one runs are carried out after it, in turn.
class LibraryUndoCommand : public QObject {
    Q_OBJECT
public:
    LibraryUndoCommand(LibraryViewModel& library, TagWritingEnvironment& environment,
                       QObject* parent = nullptr);

    void run();
    bool isRunning() const { return running_; }

    // The status strip's text for an outcome.
    static QString describe(const KestruneCore::LibraryUndoManager::UndoResult& result);

signals:
    void finished(const QString& outcome);

private:
    void startOne();

    LibraryViewModel& library_;
    TagWritingEnvironment& environment_;
    bool running_ = false;
    int queued_ = 0;
    // The undo under way, waited for when the library's store closes.
    QPointer<QFutureWatcherBase> current_;
};
