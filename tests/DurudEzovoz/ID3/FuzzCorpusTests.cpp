#include <gtest/gtest.h>

#include "DurudEzovoz/ID3/ID3Error.h"
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"
#include "DurudEzovoz/ID3/ID3FrameMerge.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Streaming/StreamingError.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/AudioFixtures.h"

using namespace DurudEzovoz;

namespace {

// Parses one input; a tag that parses must serialise again in its own version, merged into itself
// and with one field changed, and read back to exactly what was asked for. Returns whether it parsed.
bool checkInput(ByteView input, const std::string& label) {
    try {
        ID3RawTag tag = ID3Reader().parseTag(input);
        AudioFileInfo info = ID3Reader::convertToAudioFileInfo(tag.frames);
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
            auto back = ID3Reader::convertToAudioFileInfo(ID3Reader().parseTag(rebuilt).frames);
            EXPECT_EQ(back.metadata, want->metadata) << label;
        }
        return true;
    } catch (const ID3Error&) {
    } catch (const BinaryReaderError&) {
    }
    return false;
}

} // namespace

// Inputs the fuzzer kept for their coverage (length-prefixed records).
TEST(ID3FuzzCorpus, EveryKeptInputParsesOrFailsWithATypedError) {
    auto corpus = VelmoraTest::readBytes(VelmoraTest::fixturesDir() / "id3" / "fuzz-corpus.bin");
    ASSERT_GT(corpus.size(), 1000u);
    std::size_t pos = 0, inputs = 0, parsed = 0;
    while (pos + 4 <= corpus.size()) {
        std::size_t len = (std::size_t(corpus[pos]) << 24) | (std::size_t(corpus[pos + 1]) << 16) |
                          (std::size_t(corpus[pos + 2]) << 8) | corpus[pos + 3];
        pos += 4;
        ASSERT_LE(pos + len, corpus.size());
        parsed += checkInput(ByteView(corpus.data() + pos, len), "input " + std::to_string(inputs)) ? 1 : 0;
        pos += len;
        ++inputs;
    }
    EXPECT_GT(inputs, 100u);
    EXPECT_GT(parsed, 10u);
}

// Inputs on which the fuzzer once found a fault.
TEST(ID3FuzzCorpus, FormerCrashes) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VelmoraTest::fixturesDir() / "id3")) {
        if (entry.path().filename().string().rfind("crash-", 0) != 0)
            continue;
        auto bytes = VelmoraTest::readBytes(entry.path());
        checkInput(bytes, entry.path().filename().string());
        ++count;
    }
    EXPECT_GE(count, 1u);
}
