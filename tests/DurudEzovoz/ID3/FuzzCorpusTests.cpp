#include <gtest/gtest.h>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Streaming/StreamingError.h"
#include "tests/support/AudioFixtures.h"

using namespace DurudEzovoz;

// Inputs the fuzzer kept for their coverage (length-prefixed records): each one must parse, convert
// and serialise again, or fail with one of the codec's typed errors.
TEST(ID3FuzzCorpus, EveryKeptInputParsesOrFailsWithATypedError) {
    auto corpus =
        VelmoraTest::readBytes(std::filesystem::path(VELMORA_FIXTURES_DIR) / "id3" / "fuzz-corpus.bin");
    ASSERT_GT(corpus.size(), 1000u);
    std::size_t pos = 0, inputs = 0, parsed = 0;
    while (pos + 4 <= corpus.size()) {
        std::size_t len = (std::size_t(corpus[pos]) << 24) | (std::size_t(corpus[pos + 1]) << 16) |
                          (std::size_t(corpus[pos + 2]) << 8) | corpus[pos + 3];
        pos += 4;
        ASSERT_LE(pos + len, corpus.size());
        ByteView input(corpus.data() + pos, len);
        pos += len;
        ++inputs;
        try {
            ID3RawTag tag = ID3Reader().parseTag(input);
            AudioFileInfo info = ID3Reader::convertToAudioFileInfo(tag.frames);
            for (ID3Version v : {ID3Version::v2_3, ID3Version::v2_4}) {
                ID3FrameBuilder fb(v);
                BinaryWriter w;
                for (const auto& piece : mergeFrames(tag, info, v))
                    if (piece.frame)
                        fb.appendFrame(w, *piece.frame);
                    else
                        w.writeData(piece.verbatim);
                Bytes rebuilt = ID3TagBuilder(v).buildTag(w.data(), 0);
                // What we write reads back; in the tag's own version to the same metadata (moving
                // into 2.3 turns 2.4's NUL value separators into "/").
                auto back = ID3Reader::convertToAudioFileInfo(ID3Reader().parseTag(rebuilt).frames);
                if (v == tag.header.version)
                    EXPECT_EQ(back.metadata, info.metadata) << "input " << inputs;
            }
            ++parsed;
        } catch (const ID3Error&) {
        } catch (const BinaryReaderError&) {
        }
    }
    EXPECT_GT(inputs, 100u);
    EXPECT_GT(parsed, 10u);
}
