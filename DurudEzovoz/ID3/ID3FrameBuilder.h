#pragma once

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3TextEncoding.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"

namespace DurudEzovoz {

// Serialises one frame (header and body) in the narrowest form: 2.4 texts in UTF-8, 2.3 texts in
// Latin-1 or UTF-16 with a byte-order mark, flags 00 00 (except carried unknown frames).
class ID3FrameBuilder {
public:
    explicit ID3FrameBuilder(ID3Version version) : version_(version) {}
    ID3Version version() const { return version_; }

    Bytes buildFrame(const ID3Frame& frame) const;
    // Appends the frame to an existing buffer (the tag builder's path, no intermediate copies).
    void appendFrame(BinaryWriter& out, const ID3Frame& frame) const;

private:
    ID3Version version_;
};

} // namespace DurudEzovoz
