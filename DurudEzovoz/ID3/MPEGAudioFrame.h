#pragma once

#include <cstdint>
#include <optional>

#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// The 4-byte header of one MPEG audio frame (MPEG 1, 2 and 2.5, layers I to III), enough to find
// where the next frame begins. Free-format streams (bit-rate index 0) are not recognised.
struct MPEGAudioFrameHeader {
    int version = 1; // 1, 2, or 25 for MPEG 2.5
    int layer = 3;
    int bitrateKbps = 0;
    int sampleRate = 0;
    bool padding = false;

    // nullopt for bytes that are no valid frame header.
    static std::optional<MPEGAudioFrameHeader> parse(const std::uint8_t* bytes);
    std::uint32_t frameLength() const;
};

// Whether the file holds MPEG audio: a frame header within the first MiB from `offset` whose frame
// is followed by another frame header, an ID3v1 or APE tag, or the end of the file (a single sync
// pattern turns up in any data).
bool containsMPEGAudio(const FileReader& reader, std::uint64_t offset);

} // namespace DurudEzovoz
