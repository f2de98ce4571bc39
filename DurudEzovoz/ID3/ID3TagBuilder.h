#pragma once

#include <cstdint>
#include <vector>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

class BinaryWriter;

// Turns an AudioFileInfo into a complete tag: header, generated frames, carried frames, padding.
class ID3TagBuilder {
public:
    static constexpr std::int64_t defaultPadding = 2048;

    explicit ID3TagBuilder(ID3Version version) : version_(version) {}
    ID3Version version() const { return version_; }

    // The frames the model calls for, in the tag's fixed order; without the front cover when
    // `withFrontCover` is false (a merge that keeps the old one need not copy the picture).
    std::vector<ID3Frame> buildFrames(const AudioFileInfo& info, bool withFrontCover = true) const;
    // Throws ID3Error::writeFailed when the frames cannot be described by the header's 28-bit size.
    Bytes buildTag(const AudioFileInfo& info, const std::vector<ID3Frame>& unknownFrames,
                   std::int64_t padding) const;
    Bytes buildTagFromFrames(const std::vector<ID3Frame>& frames, std::int64_t padding) const;
    // Header + already serialised frames + padding.
    Bytes buildTag(ByteView serialisedFrames, std::int64_t padding) const;
    // The bytes a tag's header takes: frames serialised straight into a writer after this much
    // room become a tag through finishTag, without a copy.
    static constexpr std::int64_t headerSize = 10;
    // Writes the header into the first headerSize bytes of `w` (its frames follow them) and
    // appends `padding`. Throws as buildTag does.
    Bytes finishTag(BinaryWriter w, std::int64_t padding) const;

private:
    ID3Version version_;
};

} // namespace DurudEzovoz
