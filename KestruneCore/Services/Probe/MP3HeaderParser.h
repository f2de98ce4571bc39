#pragma once

#include "KestruneCore/Models/EncoderInfo.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace KestruneCore {

// Reads what an MP3 encoder declared about itself in the informational tag of the first
// audio frame: Xing/Info (optionally with a LAME extension) or Fraunhofer VBRI.
// Stateless; never throws: every problem gives nullopt.
class MP3HeaderParser {
public:
    // How much audio data after the ID3v2 tag is examined.
    static constexpr std::size_t kExaminedBytes = 32768;
    // How far after the start the first frame sync may lie.
    static constexpr std::size_t kMaxSyncSlop = 2048;

    std::optional<EncoderInfo> parse(const std::filesystem::path& url) const;

    // The same over bytes that begin where the audio begins (after any ID3v2 tag).
    std::optional<EncoderInfo> parseAudioStart(std::span<const std::uint8_t> bytes) const;

    // Samples per channel the stream decodes to once the encoder delay and padding that the
    // LAME extension declares are dropped: frames x samples per frame - delay - padding.
    // nullopt without a Xing/Info frame count or a LAME-style extension.
    static std::optional<std::int64_t> gaplessSampleCount(const std::filesystem::path& url);
    static std::optional<std::int64_t> gaplessSampleCount(std::span<const std::uint8_t> audioStart);

    // Preset names by LAME's preset numbering (the 11 low bits of the tag's preset field).
    static std::optional<std::string> lamePresetName(std::uint16_t code);
};

} // namespace KestruneCore
