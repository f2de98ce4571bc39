#include "KestruneCore/Services/FileActions/ActionExecutor.h"

#include <system_error>

#include "KestruneCore/Services/FileActions/FilenameConflictResolver.h"
#include "KestruneCore/Support/Date.h"
#include "KestruneCore/Support/FileOps.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

bool somethingExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

ActionOutcome failed(ActionOutcome outcome, std::string error) {
    outcome.kind = ActionOutcome::Kind::failed;
    outcome.error = std::move(error);
    return outcome;
}

} // namespace

ActionBatchResult ActionExecutor::execute(const FileAction& action, const std::vector<Track>& tracks) const {
    ActionBatchResult result{UUID::random(), {}};
    result.outcomes.reserve(tracks.size());
    for (const Track& track : tracks)
        result.outcomes.push_back(handle(action, track));
    return result;
}

ActionOutcome ActionExecutor::handle(const FileAction& action, const Track& track) const {
    ActionOutcome outcome{track.id, track.fingerprint.absolutePath, std::nullopt,
                          ActionOutcome::Kind::success, std::nullopt};
    const fs::path source = track.url();
    try {
        if (action.kind() == FileAction::Case::moveToTrash) {
            outcome.newPath = trash_.moveToTrash(source).string();
            return outcome;
        }
        const fs::path folder = *action.destinationDir();
        const std::string name = source.filename().string();
        fs::path destination;
        switch (*action.onConflict()) {
        case ConflictStrategy::appendTimestamp:
            destination = FilenameConflictResolver::appendTimestamp(folder, name, Date::now());
            break;
        case ConflictStrategy::appendCounter:
            destination = FilenameConflictResolver::appendCounter(folder, name, somethingExists);
            break;
        case ConflictStrategy::skip:
            destination = folder / name;
            if (somethingExists(destination)) {
                outcome.kind = ActionOutcome::Kind::skipped;
                outcome.error = "Conflict at destination";
                return outcome;
            }
            break;
        }
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            return failed(outcome, fs::filesystem_error("Cannot create folder", folder, ec).what());
        if (action.kind() == FileAction::Case::moveToReview)
            moveNoReplace(source, destination);
        else
            copyNoReplace(source, destination, CopyDurability::unsynced);
        outcome.newPath = destination.string();
        return outcome;
    } catch (const std::exception& e) {
        return failed(outcome, e.what());
    }
}

} // namespace KestruneCore
