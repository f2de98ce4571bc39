// libFuzzer target for the ID3v2 reader: any bytes as the start of an MP3 file.
// Every failure must be a typed error; crashes, leaks and sanitizer reports are findings.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3FrameParser.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Streaming/BinaryWriter.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"

using namespace DurudEzovoz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    try {
        ID3RawTag tag = ID3Reader().parseTag(input);
        AudioFileInfo info = ID3Reader::convertToAudioFileInfo(tag.frames);
        // What was read must serialise again, merged into itself and into the other version.
        for (ID3Version v : {ID3Version::v2_3, ID3Version::v2_4}) {
            ID3FrameBuilder fb(v);
            BinaryWriter w;
            for (const auto& piece : mergeFrames(tag, info, v)) {
                if (piece.frame)
                    fb.appendFrame(w, *piece.frame);
                else
                    w.writeData(piece.verbatim);
            }
            Bytes rebuilt = ID3TagBuilder(v).buildTag(w.data(), 0);
            // In the tag's own version a rewrite must read back to the same metadata.
            if (v == tag.header.version &&
                !(ID3Reader::convertToAudioFileInfo(ID3Reader().parseTag(rebuilt).frames).metadata ==
                  info.metadata))
                __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    // The bare frame parser over the same bytes, in both versions.
    for (ID3Version v : {ID3Version::v2_3, ID3Version::v2_4}) {
        try {
            BinaryReader r(input);
            ID3FrameParser parser(v, size);
            while (auto f = parser.parseFrame(r)) {
            }
        } catch (const std::exception&) {
        }
    }
    return 0;
}
