#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3Header.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

struct ID3RawTag {
    ID3Header header;
    std::vector<ID3Frame> frames;
    // The tag body as parsed (a 2.3 tag already resynchronised) and each top-level frame's byte
    // range in it, so that a rewrite in the same version can keep untouched frames byte for byte.
    Bytes body;
    std::vector<std::pair<std::size_t, std::size_t>> frameRanges;
    // A 2.4 tag whose frame sizes are plain integers rather than sync-safe ones (as an older,
    // widespread player wrote them); its frames are read with that reading.
    bool plainFrameSizes = false;
};

// Reads the ID3v2 tag at the start of an MP3 file. Never changes the file.
class ID3Reader {
public:
    AudioFileInfo read(const std::filesystem::path& file) const;
    ID3RawTag readRawFrames(const std::filesystem::path& file) const;
    // Parses a tag held in memory (header included); the fuzz target's entry point.
    ID3RawTag parseTag(ByteView tag) const;
    static AudioFileInfo convertToAudioFileInfo(const std::vector<ID3Frame>& frames);
    // Same mapping; picture bytes are moved out of the frames instead of copied.
    static AudioFileInfo convertToAudioFileInfo(std::vector<ID3Frame>&& frames);

    // The comment frame the comment field shows: the first without description in English, else the
    // first without description in any language. Described ones (iTunNORM, iTunSMPB) are not it.
    static std::optional<std::size_t> shownCommentIndex(const std::vector<ID3Frame>& frames);
    // The picture the artwork field shows: the last front cover of a known image format, else the
    // first picture of one; none without such a picture.
    static const ID3Frames::AttachedPicture* shownPicture(const std::vector<ID3Frame>& frames);

    // The number conversions of the mapping, shared with the writer's merge.
    static std::optional<std::int64_t> decimalInteger(std::string_view text);
    static std::optional<std::int64_t> slashNumber(std::string_view text);
    static std::optional<std::int64_t> yearNumber(std::string_view text);
};

} // namespace DurudEzovoz
