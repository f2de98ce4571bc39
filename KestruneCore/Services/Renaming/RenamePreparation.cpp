/*
 * Hands the tracks to the tag reading job and turns each outcome into planner input, or into
 * nothing when its file is absent.
 */
#include "KestruneCore/Services/Renaming/RenamePreparation.h"

namespace KestruneCore::RenamePreparation {

std::shared_ptr<TagReadChannel> start(std::vector<Track> tracks, const TagWritingService* service) {
    return TagReadJob::start(std::move(tracks), service);
}

std::optional<RenamePlanner::Input> input(TagReadOutcome outcome) {
    if (!outcome.present)
        return std::nullopt;
    // Must come before the track is moved out of the outcome below.
    ReadTags tags = outcome.tags ? std::move(*outcome.tags) : FilenameTemplate::libraryTags(outcome.track);
    return RenamePlanner::Input{std::move(outcome.track), std::move(tags)};
}

} // namespace KestruneCore::RenamePreparation
