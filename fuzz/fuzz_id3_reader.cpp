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
        // What was read must serialise again in the tag's version, merged into itself and with one
        // field changed, and read back to exactly what was asked for.
        AudioFileInfo retitled = info;
        retitled.metadata.title = "Fuzzed title";
        for (const AudioFileInfo* want : {&info, &retitled}) {
            ID3FrameBuilder fb(tag.header.version);
            BinaryWriter w;
            for (const auto& piece : mergeFrames(tag, *want)) {
                if (piece.frame)
                    fb.appendFrame(w, *piece.frame);
                else
                    w.writeData(piece.verbatim);
            }
            Bytes rebuilt = ID3TagBuilder(tag.header.version).buildTag(w.data(), 0);
            if (!(ID3Reader::convertToAudioFileInfo(ID3Reader().parseTag(rebuilt).frames).metadata ==
                  want->metadata))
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
