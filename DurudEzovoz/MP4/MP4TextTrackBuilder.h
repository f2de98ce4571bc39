#pragma once

#include <cstdint>
#include <vector>

#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// Builds the QuickTime chapter text track: one sample (title plus optional "href" link) per chapter.
class MP4TextTrackBuilder {
public:
    struct TextTrackResult {
        Bytes trak;
        Bytes sampleData;
        std::vector<std::uint32_t> sampleSizes;
        std::vector<std::int64_t> stcoEntryOffsets; // slot positions counted from the first byte of trak
    };

    // A first chapter after 0 is placed with a leading empty edit, so starts read back unchanged.
    TextTrackResult buildChapterTrack(const ChapterList& chapters, std::uint32_t trackID,
                                      std::uint32_t movieTimescale, std::uint64_t movieDuration) const;
    Bytes buildTrefChap(const std::vector<std::uint32_t>& chapterTrackIDs) const;

private:
    MP4AtomBuilder atomBuilder;
};

// Shared pieces of the two chapter tracks.
namespace mp4track {
Bytes buildTkhd(const MP4AtomBuilder& b, std::uint32_t flags, std::uint32_t trackID,
                std::uint64_t movieDuration, std::uint32_t width, std::uint32_t height);
Bytes buildMdhd(const MP4AtomBuilder& b, std::uint32_t timescale, std::uint64_t duration);
Bytes buildHdlr(const MP4AtomBuilder& b, const char* handlerType, const char* name);
Bytes buildDinf(const MP4AtomBuilder& b);
Bytes buildStts(const MP4AtomBuilder& b, const std::vector<std::uint32_t>& durations);
Bytes buildStsc(const MP4AtomBuilder& b);
Bytes buildStsz(const MP4AtomBuilder& b, const std::vector<std::uint32_t>& sizes);
Bytes buildStco(const MP4AtomBuilder& b, std::size_t entries);
// "edts" with an empty edit of `emptyDuration` followed by the media from time 0 (movie time units).
Bytes buildEdts(const MP4AtomBuilder& b, std::uint64_t emptyDuration, std::uint64_t mediaDuration);
std::uint32_t clampU32(double v);
} // namespace mp4track

} // namespace DurudEzovoz
