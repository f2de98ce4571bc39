#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "DurudEzovoz/MP4/MP4Atom.h"
#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/MP4/MP4MetadataBuilder.h"
#include "DurudEzovoz/MP4/MP4TextTrackBuilder.h"
#include "DurudEzovoz/MP4/MP4VideoTrackBuilder.h"
#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/Chapter.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// Builds the new movie box: kept children copied whole, the audio track with a fresh chapter
// reference, new chapter text and picture tracks, and the new user data last.
class MP4MoovBuilder {
public:
    struct MoovBuildResult {
        Bytes moov;
        Bytes chapterSampleData;
        std::vector<std::uint32_t> textSampleSizes;
        std::vector<std::int64_t> textTrackStcoOffsets;
        Bytes artworkSampleData;
        std::vector<std::uint32_t> artworkSampleSizes;
        std::vector<std::int64_t> videoTrackStcoOffsets;
    };

    // `carryUserData`: keep unknown items, other user data and pair totals (a write); false strips them.
    MoovBuildResult rebuildMoov(const MP4Atom& moov, const FileReader& reader, const AudioMetadata& metadata,
                                const ChapterList& chapters, bool carryUserData = true) const;

    // Shifts every "stco" and "co64" entry of a movie box. Throws MP4Error::writeFailed when a
    // 32-bit entry would leave its range.
    Bytes adjustChunkOffsets(Bytes moov, std::int64_t delta) const;
    void patchStcoEntries(Bytes& moov, const std::vector<std::uint32_t>& offsets,
                          const std::vector<std::int64_t>& positions) const;

    // Calls `visit(entryValue, positionInBuffer, width)` for every chunk-offset entry of every track.
    static void forEachChunkOffset(const Bytes& moov,
                                   const std::function<void(std::uint64_t, std::size_t, int)>& visit);

    static std::uint32_t readUInt32(const Bytes& data, std::size_t at);
    static void writeUInt32(std::uint32_t value, Bytes& data, std::size_t at);

private:
    MP4MetadataBuilder metadataBuilder;
    MP4AtomBuilder atomBuilder;
    MP4TextTrackBuilder textTrackBuilder;
    MP4VideoTrackBuilder videoTrackBuilder;
};

} // namespace DurudEzovoz
