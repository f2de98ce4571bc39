#pragma once

#include <optional>

#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// One file's tag content: the unit that crosses every boundary of the codec.
struct AudioFileInfo {
    AudioMetadata metadata;
    ChapterList chapters;
    std::optional<AudioTimestamp> duration;

    bool operator==(const AudioFileInfo&) const = default;
};

} // namespace DurudEzovoz
