#pragma once

#include <filesystem>
#include <optional>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// Puts a tag at the start of an MP3 file or takes it away; the audio after the tag stays byte for
// byte. A tag that fits the old tag's space is written in place; otherwise the file is replaced
// through a temporary sibling.
class ID3Writer {
public:
    // Replaces the tag as a whole.
    void write(const AudioFileInfo& info, const std::filesystem::path& file, ID3Version version) const;
    // Merges at frame level: frames the model does not describe, and the parts of modelled frames
    // the model cannot hold, are carried over. A damaged tag fails the write instead of being wiped.
    void modify(const AudioFileInfo& info, const std::filesystem::path& file,
                std::optional<ID3Version> version = std::nullopt) const;
    // Removes the tag; chapters survive in a tag of their own.
    void stripTag(const std::filesystem::path& file) const;
};

} // namespace DurudEzovoz
