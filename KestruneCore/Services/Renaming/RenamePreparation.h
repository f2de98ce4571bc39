#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "KestruneCore/Services/Renaming/RenamePlanner.h"
#include "KestruneCore/Services/Tagging/TagReadJob.h"

namespace KestruneCore {

// Before a bulk rename: the listed tracks' tags are read by a TagReadJob, and each outcome becomes
// the planner's input as it arrives.
namespace RenamePreparation {

// Starts the read of the tracks' tags (none read without a service).
std::shared_ptr<TagReadChannel> start(std::vector<Track> tracks, const TagWritingService* service);

// The planner's input for one outcome: none for a file no longer there; the library's tags, as the
// table shows them, where the file's own were not read.
std::optional<RenamePlanner::Input> input(TagReadOutcome outcome);

} // namespace RenamePreparation

} // namespace KestruneCore
