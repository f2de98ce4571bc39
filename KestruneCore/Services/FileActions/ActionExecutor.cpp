/*
 * Carries out a copy, move or trash for single tracks and turns whatever happens into an outcome
 * instead of an exception. Trashing is handed to Trash; the other two actions first settle a
 * destination name by the conflict strategy, then create the folder, then place the file with a
 * call that refuses to replace. Errors end in one helper that pairs a plain sentence for the user
 * with the technical text.
 */
#include "KestruneCore/Services/FileActions/ActionExecutor.h"

#include <cerrno>
#include <system_error>

#include "KestruneCore/Services/FileActions/FilenameConflictResolver.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

bool somethingExists(const fs::path& path) {
    // The status of the link itself is read, so a dangling symbolic link also counts as an
    // occupied name. Errors go into `ec` and do not throw.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// What a user reads for a failed file: what happened and, where it helps, what to do. The
// system's own message (with paths and error names) stays in `detail`.
std::string plainReason(const FileAction& action, int errorNumber) {
    const bool trash = action.kind() == FileAction::Case::moveToTrash;
    switch (errorNumber) {
    case ENOENT:
        return "The file is no longer where it was scanned.";
    case EEXIST:
        return "A file with the same name is already in the destination folder.";
    case EACCES:
    case EPERM:
        return trash ? "The file could not be moved to the Trash: this drive has no Trash you may use, "
                       "or you may not change the file's folder."
                     : "You are not allowed to change the file or to write into the destination folder.";
    case EROFS:
        return "The drive is read-only.";
    case ENOSPC:
    case EDQUOT:
        return "The destination drive is full.";
    case EIO:
        return "The drive reported a read or write error.";
    // Numbers without a sentence of their own, including the 0 passed for exceptions that carry no
    // error number, get a general sentence chosen by the kind of action.
    default:
        break;
    }
    switch (action.kind()) {
    case FileAction::Case::copyToFolder:
        return "The file could not be copied.";
    case FileAction::Case::moveToReview:
        return "The file could not be moved.";
    case FileAction::Case::moveToTrash:
        break;
    }
    return "The file could not be moved to the Trash.";
}

ActionOutcome failed(ActionOutcome outcome, const FileAction& action, int errorNumber, std::string detail) {
    outcome.kind = ActionOutcome::Kind::failed;
    outcome.error = plainReason(action, errorNumber);
    outcome.detail = std::move(detail);
    return outcome;
}

} // namespace

// FileActions::run does not go through this loop; it calls executeOne itself and builds its own
// batch id and result.
ActionBatchResult ActionExecutor::execute(const FileAction& action, const std::vector<Track>& tracks) const {
    ActionBatchResult result{KestruneSupport::UUID::random(), {}};
    result.outcomes.reserve(tracks.size());
    for (const Track& track : tracks)
        result.outcomes.push_back(executeOne(action, track));
    return result;
}

ActionOutcome ActionExecutor::executeOne(const FileAction& action, const Track& track) const {
    ActionOutcome outcome{track.id,     track.fingerprint.absolutePath,
                          std::nullopt, ActionOutcome::Kind::success,
                          std::nullopt, std::nullopt};
    const fs::path source = track.url();
    try {
        // Trashing must return before the lines below, which dereference a destination folder and
        // a conflict strategy without testing that they are set.
        if (action.kind() == FileAction::Case::moveToTrash) {
            outcome.newPath = trash_.moveToTrash(source).string();
            return outcome;
        }
        const fs::path folder = *action.destinationDir();
        const std::string name = source.filename().string();
        fs::path destination;
        switch (*action.onConflict()) {
        case ConflictStrategy::appendTimestamp:
            // The time is added even when the plain name is free, and nothing is checked here; an
            // occupied name is left for the placing call to refuse.
            destination =
                FilenameConflictResolver::appendTimestamp(folder, name, KestruneSupport::Date::now());
            break;
        case ConflictStrategy::appendCounter:
            // The name is only free at the moment of the check. A file that appears before the
            // placing call makes that call fail and is not overwritten.
            destination = FilenameConflictResolver::appendCounter(folder, name, somethingExists);
            break;
        case ConflictStrategy::skip:
            destination = folder / name;
            if (somethingExists(destination)) {
                // A skip is not a failure, yet it fills `error` too, because the job logs that
                // text as the reason.
                outcome.kind = ActionOutcome::Kind::skipped;
                outcome.error = "Conflict at destination";
                return outcome;
            }
            break;
        }
        std::error_code ec;
        // A folder that already exists is not an error here. The filesystem_error below is never
        // thrown; it is built only for its message, which becomes the detail.
        fs::create_directories(folder, ec);
        if (ec)
            return failed(outcome, action, ec.value(),
                          fs::filesystem_error("Cannot create folder", folder, ec).what());
        if (action.kind() == FileAction::Case::moveToReview)
            KestruneSupport::moveNoReplace(source, destination);
        else
            KestruneSupport::copyNoReplace(source, destination, KestruneSupport::CopyDurability::unsynced);
        // Set only once the file is in place, so a failed or skipped outcome has no new path.
        outcome.newPath = destination.string();
        return outcome;
    } catch (const KestruneSupport::FileOpError& e) {
        // Handlers are tried in order, so this one stands first to keep the error number that
        // picks the user's sentence.
        return failed(outcome, action, e.errorNumber(), e.what());
    } catch (const std::exception& e) {
        return failed(outcome, action, 0, e.what());
    }
}

} // namespace KestruneCore
