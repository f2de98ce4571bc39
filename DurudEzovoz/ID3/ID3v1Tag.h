#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DurudEzovoz/Model/AudioMetadata.h"
#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

// The genre names that an ID3v1 genre byte indexes (the MP4 "gnre" item stores index + 1).
struct ID3v1Genre {
    static std::optional<std::string> name(int index);
};

// The 128-byte ID3v1 or ID3v1.1 tag at the end of an MP3 file: "TAG", title, artist and album
// (30 bytes each), year (4), comment (30, or 28 followed by a zero and the track number in v1.1)
// and the genre byte. Texts are ISO 8859-1, padded with zeros or blanks.
struct ID3v1Tag {
    static constexpr std::uint64_t size = 128;

    // The fields of a tag's 128 bytes; nullopt when they are no ID3v1 tag. Empty texts, a year that
    // is no number, track 0 and genre 255 are absent fields.
    static std::optional<AudioMetadata> parse(ByteView bytes);
    // The tag at the end of a file; nullopt when it has none. Throws the file reader's errors.
    static std::optional<AudioMetadata> read(const std::filesystem::path& file);
};

} // namespace DurudEzovoz
