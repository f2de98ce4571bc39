#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/FileActions/ActionExecutor.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

class PersistenceController;

// What a whole batch came to; the last event of every job carries it.
struct FileActionSummary {
    FileAction::Case kind = FileAction::Case::copyToFolder;
    // One outcome per file attempted, in the order given, under the batch id the database log uses.
    // Failure reasons (`error`) are plain words for the user; `detail` holds the technical reason,
    // which the job has already written to the debug log.
    ActionBatchResult result;
    // Files never attempted because the job was stopped.
    int cancelled = 0;
    int total = 0;
    // Set when the successes could not be recorded in the library (plain words; details are
    // logged). The files went all the same.
    std::optional<std::string> recordError;
    // Tracks whose file left its place (moved or trashed): every list that shows them drops them.
    // Copies leave their source where it was, so a copy forgets nothing.
    std::set<KestruneSupport::UUID> forget;

    int succeeded() const;
    int failed() const;
    int skipped() const;
};

// One event of a file-action job: a file handled (`outcome`, with `processed` of `total` files done
// after it), or the end of the batch, always the last event, also after a stop.
struct FileActionEvent {
    enum class Kind { outcome, finished };
    Kind kind = Kind::outcome;
    ActionOutcome outcome;
    int processed = 0;
    int total = 0;
    FileActionSummary summary;
};

// A running copy, move or trash. Its events arrive on `events()` (or `channel()`, for a watcher that
// shares it); `requestStop()` stops it before its next file (the file in hand finishes) and the
// stream still ends with `finished`, counting the files never attempted as cancelled. Cancelling the
// channel stops it the same way but drops the events, the summary included; what went is recorded
// in the library all the same. Destroying the job stops it and waits for the file in hand.
class FileActionJob {
public:
    ~FileActionJob();
    FileActionJob(const FileActionJob&) = delete;
    FileActionJob& operator=(const FileActionJob&) = delete;

    KestruneSupport::EventChannel<FileActionEvent>& events() { return *events_; }
    const std::shared_ptr<KestruneSupport::EventChannel<FileActionEvent>>& channel() const { return events_; }
    void requestStop() { events_->requestStop(); }
    // Stops the job and waits until it has recorded what it did and sent its last event (for those
    // about to close the library it records into).
    void stopAndWait();

private:
    friend class FileActions;
    FileActionJob() = default;

    std::shared_ptr<KestruneSupport::EventChannel<FileActionEvent>> events_;
    std::thread worker_;
};

// Copies, moves to a folder or trashes library tracks, one file after another on a thread of its
// own; a file that fails never stops the batch.
//
// Before each file the job reads the file's size and modification time again and compares them
// with what the library stored at its scan: a file rewritten since then stays where it is and fails
// with "The file has changed since it was scanned". After the last file (or the stop) the successes
// are recorded in the library in one write (track status and the action log) when a store is
// given; without one, or when the write fails, the summary says so.
//
//     FileActions actions(library.persistence());
//     auto job = actions.start(FileAction::moveToTrash(), tracks);
//     while (auto event = job->events().next()) { ... }   // on any thread but the GUI's
//
// The store and the log must outlive the jobs; this object need not.
class FileActions {
public:
    explicit FileActions(PersistenceController* store, Trash trash = Trash(),
                         KestruneSupport::DebugLog& debugLog = KestruneSupport::DebugLog::shared())
        : store_(store), executor_(std::move(trash)), debugLog_(debugLog) {}

    // Starts at once, whether or not anyone reads the events.
    std::unique_ptr<FileActionJob> start(FileAction action, std::vector<Track> tracks) const;

    // The whole batch on the calling thread (the job's body): events go to `events`, which is
    // finished at the end. For callers that already run on a worker thread.
    void run(const FileAction& action, const std::vector<Track>& tracks,
             KestruneSupport::EventChannel<FileActionEvent>& events) const;

private:
    PersistenceController* store_;
    ActionExecutor executor_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
