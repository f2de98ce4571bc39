#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// Builds the chapter picture track: one JPEG or PNG sample per chapter that has artwork.
class MP4VideoTrackBuilder {
public:
    struct VideoTrackResult {
        Bytes trak;
        Bytes sampleData;
        std::vector<std::uint32_t> sampleSizes;
        std::vector<std::int64_t> stcoEntryOffsets;
    };

    // Absent when no chapter has artwork. Each picture starts at its own chapter's start (a leading
    // empty edit covers the time before the first one) and lasts until the next picture's chapter.
    std::optional<VideoTrackResult> buildVideoTrack(const ChapterList& chapters, std::uint32_t trackID,
                                                    std::uint32_t movieTimescale,
                                                    std::uint64_t movieDuration) const;

    static std::optional<std::pair<std::uint16_t, std::uint16_t>> detectJPEGDimensions(ByteView data);
    static std::optional<std::pair<std::uint16_t, std::uint16_t>> detectPNGDimensions(ByteView data);

private:
    MP4AtomBuilder atomBuilder;
};

} // namespace DurudEzovoz
