/*
 * Runs one library undo at a time on a worker and reports its text and ending through a signal.
 * run() either starts an undo or counts the request, and the completion callback starts the next
 * counted one. The worker has two paths: with the library database it lets LibraryUndoManager
 * choose between tag write and rename, and without it only the tag undo is tried. Both paths
 * return an Outcome by value, so the worker needs no access to the command's own members.
 */
#include "App/Renaming/LibraryUndoCommand.h"

#include <QPointer>

#include <fmt/format.h>

#include "App/Shared/LibraryStore.h"
#include "App/Shared/OffThread.h"
#include "App/Shared/QtText.h"
#include "App/Tagging/TagFileEvents.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Renaming/RenameUndoManager.h"
#include "KestruneCore/Services/Renaming/TagUndoAdapter.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;
using UndoResult = LibraryUndoManager::UndoResult;
using Ending = LibraryUndoCommand::Ending;

namespace {

// Tag writes that cannot be undone this launch: the library undo sees none.
class NoTagUndo : public TagUndoing {
public:
    std::optional<KestruneSupport::Date> lastReceiptDate() override { return std::nullopt; }
    Result undoLast() override { return {}; }
};

// The ending starts as failed, so an Outcome that was never filled in does not read as a success.
struct Outcome {
    std::optional<UndoResult> result; // none: run without the library database
    QString text;
    LibraryUndoCommand::Ending ending = LibraryUndoCommand::Ending::failed;
};

// `limited` matters only when nothing was undone: a completed undo or a failure keeps its own
// ending even if part of the undo is unavailable.
LibraryUndoCommand::Ending endingOf(const UndoResult& result, bool limited) {
    switch (result.kind) {
    case UndoResult::Kind::undoneTagWrite:
    case UndoResult::Kind::undoneRename:
        return LibraryUndoCommand::Ending::undone;
    case UndoResult::Kind::failed:
        return LibraryUndoCommand::Ending::failed;
    case UndoResult::Kind::nothingToUndo:
        break;
    }
    return limited ? LibraryUndoCommand::Ending::limited : LibraryUndoCommand::Ending::nothingToUndo;
}

} // namespace

LibraryUndoCommand::LibraryUndoCommand(const AppContext& context, RenameApplyInMemory applyInMemory,
                                       QObject* parent)
    : QObject(parent), store_(context.store), log_(context.log),
      environment_(context.tagWritingEnvironment()), applyInMemory_(std::move(applyInMemory)) {
    // An undo half done when the store goes would lose its record: it finishes first (one file).
    connect(&store_, &LibraryStore::storeClosing, this, [this] { current_.waitForFinished(); });
}

QString LibraryUndoCommand::describe(const UndoResult& result) {
    switch (result.kind) {
    case UndoResult::Kind::undoneTagWrite: {
        const QString name = shownPath(result.fileURL.filename());
        // Both values go into a single arg call in the plural text, so a file name that itself
        // contains "%2" is not mistaken for the second placeholder.
        return result.fieldCount == 1 ? tr("Undid the tag write to %1 (1 field restored).").arg(name)
                                      : tr("Undid the tag write to %1 (%2 fields restored).")
                                            .arg(name, QString::number(result.fieldCount));
    }
    case UndoResult::Kind::undoneRename:
        return tr("Undid the rename: the file is %1 again.").arg(shownPath(result.fileURL.filename()));
    case UndoResult::Kind::failed:
        return tr("Nothing was undone: %1").arg(QString::fromStdString(result.reason));
    case UndoResult::Kind::nothingToUndo:
        return tr("Nothing to undo.");
    }
    return {};
}

// Requests are counted, not merged: three quick calls start one undo and leave queued_ at 2, and
// each completion takes one off, so three undos run in turn.
void LibraryUndoCommand::run() {
    if (running_) {
        ++queued_;
        return;
    }
    startOne();
}

void LibraryUndoCommand::startOne() {
    running_ = true;
    // Everything the worker needs is fetched here and captured, without `this`; describe and tr
    // are static. The database pointer and the log are not copied, so both have to outlive the
    // worker, which is why storeClosing waits for current_.
    PersistenceController* persistence = store_.persistence();
    TagUndoManager* tagUndo = environment_.undoManager();
    QString tagNotice;
    // The notice stays empty in the normal state; below, an empty notice means that tag writing
    // has nothing to explain.
    if (environment_.state() != TagWritingEnvironment::State::normal)
        tagNotice = QString::fromStdString(environment_.message());
    RenameApplyInMemory applyInMemory = applyInMemory_;
    KestruneSupport::DebugLog& log = log_;
    current_ = QFuture<void>(runOffThread(
        this,
        [persistence, tagUndo, tagNotice, applyInMemory, &log]() -> Outcome {
            if (!persistence) {
                // Without the library database only the newest tag write can be undone; the tag undo
                // writes its own lines.
                if (!tagUndo)
                    return {std::nullopt,
                            tr("Nothing can be undone: the library database is unavailable, and %1")
                                .arg(tagNotice.isEmpty() ? tr("tag writing is off.") : tagNotice),
                            Ending::limited};
                const auto r = tagUndo->undoLast();
                UndoResult result;
                switch (r.kind) {
                case TagUndoManager::UndoResult::Kind::undone:
                    result = {UndoResult::Kind::undoneTagWrite, r.fileURL, r.fieldCount, {}};
                    break;
                case TagUndoManager::UndoResult::Kind::failed:
                    result = {UndoResult::Kind::failed, {}, 0, r.reason};
                    break;
                case TagUndoManager::UndoResult::Kind::nothingToUndo:
                    break;
                }
                // Unless a tag write was undone, the text also says why renames were not
                // considered. Passing true to endingOf then turns "nothing to undo" into limited,
                // while a failure stays a failure.
                QString text = describe(result);
                if (result.kind != UndoResult::Kind::undoneTagWrite)
                    text += " " + tr("Renames cannot be undone: the library database is unavailable.");
                return {result, text, endingOf(result, true)};
            }
            RenameLogRepository renameLog(persistence->dbPool());
            RenameUndoManager renameUndo(*persistence, renameLog, applyInMemory, &log);
            // `tags` below refers to one of these two locals, so both are declared in the worker's
            // scope and live until undoLast has returned. The adapter is built only when there is
            // a tag undo manager to wrap.
            NoTagUndo none;
            std::optional<TagUndoAdapter> adapter;
            if (tagUndo)
                adapter.emplace(*tagUndo);
            TagUndoing& tags = adapter ? static_cast<TagUndoing&>(*adapter) : static_cast<TagUndoing&>(none);
            const UndoResult result = LibraryUndoManager(tags, renameUndo, renameLog).undoLast();
            switch (result.kind) {
            case UndoResult::Kind::undoneTagWrite:
                log.log("undo", "tag_write undone",
                        {{"file", KestruneSupport::storedPathText(result.fileURL.filename())},
                         {"fields", fmt::format("{}", result.fieldCount)}});
                break;
            case UndoResult::Kind::undoneRename:
                log.log("undo", "rename undone",
                        {{"restored", KestruneSupport::storedPathText(result.fileURL.filename())}});
                break;
            case UndoResult::Kind::failed:
                log.log("undo", "undo failed", {{"reason", result.reason}});
                break;
            case UndoResult::Kind::nothingToUndo:
                log.log("undo", "nothing to undo", {});
                break;
            }
            QString text = describe(result);
            // Counts as off only when the manager is missing and there is a notice to show. With
            // the manager present, an abnormal state alone does not make the ending limited.
            const bool tagsOff = !tagUndo && !tagNotice.isEmpty();
            if (result.kind == UndoResult::Kind::nothingToUndo && tagsOff)
                text += " " + tagNotice;
            return {result, text, endingOf(result, tagsOff)};
        },
        [this](const Outcome& outcome) {
            running_ = false;
            // A restored tag write is announced before finished is emitted. An undone rename is
            // not announced here; its new name travels through applyInMemory.
            if (outcome.result && outcome.result->kind == UndoResult::Kind::undoneTagWrite)
                TagFileEvents::shared().announce(outcome.result->fileURL);
            emit finished(outcome.text, outcome.ending);
            if (queued_ > 0) {
                --queued_;
                startOne();
            }
        }));
}
