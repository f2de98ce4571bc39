/*
 * Describes time-stamped lyrics as plain nested values: the lyrics own lines, and a line may own
 * finer timed segments. The structs enforce no order or consistency between times, so code that
 * needs lines in time order must ask for a sorted copy.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/AudioTimestamp.h"

namespace DurudEzovoz {

// The content-type byte of the ID3v2 synchronised lyrics frame.
enum class ContentType : std::uint8_t {
    // The numbers are the stored byte values, so they must not be renumbered or reordered without
    // keeping them.
    other = 0,
    lyrics = 1,
    textTranscription = 2,
    movementOrPartName = 3,
    events = 4,
    chord = 5,
    trivia = 6,
    webpageURLs = 7,
    imageURLs = 8,
};

std::optional<ContentType> contentTypeFromRawValue(std::uint8_t raw); // none for 9 and above
inline std::uint8_t rawValue(ContentType t) {
    return static_cast<std::uint8_t>(t);
}
const std::vector<ContentType>& allContentTypes();

struct LyricSegment {
    AudioTimestamp startTime;
    AudioTimestamp endTime;
    std::string text;
    std::optional<std::string> styleID;

    bool operator==(const LyricSegment& o) const;
};

struct LyricLine {
    AudioTimestamp time;
    std::string text;
    std::vector<LyricSegment> segments;
    std::optional<std::string> speaker;

    // Having segments is the only criterion; their texts are not compared with the line's text.
    bool isKaraoke() const { return !segments.empty(); }
    // An empty speaker string still counts as a speaker; only nullopt means none.
    bool hasSpeaker() const { return speaker.has_value(); }
    bool operator==(const LyricLine& o) const;
};

struct SynchronizedLyrics {
    std::string language;
    ContentType contentType = ContentType::lyrics;
    std::string descriptor;
    std::vector<LyricLine> lines;

    // Stable sort by line time; the receiver is unchanged.
    SynchronizedLyrics sorted() const;
    bool operator==(const SynchronizedLyrics& o) const;
};

} // namespace DurudEzovoz
