#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace KestruneCore;
using namespace VelmoraTest;

// The scan opens a file once: the container facts taken while the decoder's reader opens it, and the
// decode from that reader, are those of a probe and a decode that open the file each on their own.
TEST(SharedOpening, GivesTheFactsAndTheDecodeOfSeparateOpenings) {
    TempDir dir;
    AudioSpec tagged;
    tagged.outputArgs = "-c:a libmp3lame -b:a 192k -metadata title=Opening -metadata date=1999";
    std::vector<std::filesystem::path> files = {makeAudio(dir / "tagged.mp3", tagged)};
    for (const auto& fixture : standardCodecFixtures())
        files.push_back(cachedFixture(fixture, 3.0));
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::optional<ExtractedMetadata> facts;
        FFmpegSourceReader reader(file, false,
                                  [&](AVFormatContext& c) { facts = MetadataExtractor().extract(file, c); });
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(*facts, MetadataExtractor().extract(file));

        const AudioDecoder decoder;
        AudioDecoder::DecodeOptions options;
        options.keepNativeChannels = true;
        options.cutWindows = true;
        EXPECT_EQ(decoder.decodeMono(std::move(reader), file, 44100, options),
                  decoder.decodeMono(file, 44100, options));
    }
}

TEST(SharedOpening, AContainerFactThatFailsFailsTheOpening) {
    TempDir dir;
    const auto file = makeAudio(dir / "tone.flac", AudioSpec{.outputArgs = "-c:a flac"});
    EXPECT_THROW(
        FFmpegSourceReader(file, false, [](AVFormatContext&) { throw std::runtime_error("refused"); }),
        std::runtime_error);
}
