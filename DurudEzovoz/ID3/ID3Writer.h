#pragma once

#include <filesystem>
#include <optional>

#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace KestruneSupport {
class TagWriteJournal;
}

namespace DurudEzovoz {

// Puts a tag at the start of an MP3 file or takes it away; the audio after the tag stays byte for
// byte. A modified tag that fits the old one's room is written over it through a write journal, so
// a write that dies is rolled back; every other write builds the new file beside the old one and
// puts it in the old one's place (KestruneSupport::replaceFile), so a write that dies leaves the old
// file. A file the caller may not write is refused.
class ID3Writer {
public:
    // Replaces the tag as a whole.
    void write(const AudioFileInfo& info, const std::filesystem::path& file, ID3Version version) const;
    // Merges at frame level, in the tag's own version: frames the model does not describe, and the
    // parts of modelled frames the model cannot hold, are carried over. A damaged tag fails the write
    // instead of being wiped. A file without a tag gets one in `versionForNewTag` (2.3 by default).
    // A file in which no MPEG audio follows the tag is refused (ID3Error::writeFailed). With a
    // journal, a tag that fits is written in place through it.
    void modify(const AudioFileInfo& info, const std::filesystem::path& file,
                std::optional<ID3Version> versionForNewTag = std::nullopt,
                KestruneSupport::TagWriteJournal* journal = nullptr) const;
    // The tag `modify` would write and how many bytes at the start of the file it replaces (the old
    // tag with its padding; 0 without one). A tag that fits the old one's room fills it exactly,
    // so that a caller may write it in place; a larger one gets the standard padding. Fails as
    // `modify` does, without touching the file.
    struct Plan {
        Bytes tag;
        std::uint64_t replaces = 0;
    };
    Plan planModify(const AudioFileInfo& info, const std::filesystem::path& file,
                    std::optional<ID3Version> versionForNewTag = std::nullopt) const;
    // Removes the tag; chapters survive in a tag of their own.
    void stripTag(const std::filesystem::path& file) const;
};

} // namespace DurudEzovoz
