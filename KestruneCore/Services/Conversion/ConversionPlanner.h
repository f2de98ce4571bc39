#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "KestruneCore/Models/ConversionJob.h"
#include "KestruneCore/Models/DeviceProfile.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"

namespace KestruneCore::ConversionPlanner {

// What to do so that every one of the target players can play the track: nothing (nullopt), a
// remux into the container the file really has, or a conversion. A plan is only made for an
// output that every profile accepts: a lossless source keeps its own format when all profiles list
// it, else goes to the first of FLAC, ALAC, WAV and AIFF that all list, at a sample rate and bit
// depth they all list; a lossy source
// (MP3, AAC, Opus) goes to AAC only when all list AAC. Anything else gets no plan, the same
// answer as "nothing to do". Pure; touches no file.
std::optional<ConversionKind> plan(const Track& track, std::optional<ContainerProber::ProbedContainer> probed,
                                   const std::vector<DeviceProfile>& targetProfiles);

// The largest member not above `limit`, else the largest member; nullopt for an empty set.
std::optional<std::int64_t> pickHighest(const std::set<std::int64_t>& values, std::int64_t limit);

// The container each output codec is written in.
ContainerKind preferredContainer(AudioCodec codec);

} // namespace KestruneCore::ConversionPlanner
