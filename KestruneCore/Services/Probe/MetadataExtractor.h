#pragma once

#include "KestruneCore/Models/AudioCodec.h"
#include "KestruneCore/Models/EncoderInfo.h"
#include "KestruneCore/Models/TrackTags.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

struct AVFormatContext;

namespace KestruneCore {

// The facts about one file that every later analysis step depends on.
struct ExtractedMetadata {
    AudioCodec codec = AudioCodec::unknown;
    std::optional<AACProfile> aacProfile;
    std::optional<std::int64_t> sampleRate;
    std::optional<std::int64_t> channels;
    // Only for lossless codecs.
    std::optional<std::int64_t> bitDepth;
    // Only for lossy codecs; 1 kbps = 1000 bit/s.
    std::optional<std::int64_t> declaredBitrateKbps;
    // Seconds; always greater than 0 and finite.
    double duration = 0;
    // taggedBPM and taggedKey stay absent here.
    TrackTags tags;

    bool operator==(const ExtractedMetadata&) const = default;
};

// Reads codec, stream facts, duration and common tags of a file's first audio stream over
// FFmpeg. Stateless; safe to call from several threads for different files.
class MetadataExtractor {
public:
    // Throws AnalyserError: fileUnreadable (cannot be opened or probed), noAudioTrack,
    // noFormatDescription, zeroDuration.
    ExtractedMetadata extract(const std::filesystem::path& url) const;
    // The same from the file's container as another reader of it has opened it and found its streams
    // (avformat_find_stream_info), before it reads a packet: one opening serves both.
    ExtractedMetadata extract(const std::filesystem::path& url, AVFormatContext& opened) const;

    // The year of a creation-date text: its first four characters as a number in 1901...2099.
    static std::optional<std::int64_t> parseYear(std::string_view text);
};

} // namespace KestruneCore
