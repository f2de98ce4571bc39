#pragma once

#include <filesystem>
#include <vector>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3Header.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

struct ID3RawTag {
    ID3Header header;
    std::vector<ID3Frame> frames;
};

// Reads the ID3v2 tag at the start of an MP3 file. Never changes the file.
class ID3Reader {
public:
    AudioFileInfo read(const std::filesystem::path& file) const;
    ID3RawTag readRawFrames(const std::filesystem::path& file) const;
    // Parses a tag held in memory (header included); the fuzz target's entry point.
    ID3RawTag parseTag(ByteView tag) const;
    static AudioFileInfo convertToAudioFileInfo(const std::vector<ID3Frame>& frames);
};

} // namespace DurudEzovoz
