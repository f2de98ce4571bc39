/*
 * Holds the direct WAV reader to the output of the FFmpeg-based one. Files rendered with fixed
 * noise are read through both, from the start and after a seek, and the samples have to match
 * exactly. A second group of files, with other codecs or data lengths that cannot be relied on,
 * has to be turned down when opened. The helpers edit WAV headers in place by byte offset, which
 * assumes a little-endian host.
 */
#include "KestruneCore/Services/Analysis/FFmpegSourceReader.h"
#include "KestruneCore/Services/Analysis/PcmWavReader.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KestruneCore;
using VelmoraTest::AudioSpec;
using VelmoraTest::makeAudio;
using VelmoraTest::TempDir;

namespace {

std::filesystem::path render(const TempDir& dir, const std::string& name, int channels,
                             const std::string& outputArgs) {
    AudioSpec audio;
    audio.seconds = 1.5;
    audio.channels = channels;
    // Noise near full scale reaches every bit of every sample size.
    audio.signal = "anoisesrc=sample_rate={rate}:amplitude=0.95:seed=7";
    audio.outputArgs = outputArgs;
    return makeAudio(dir / name, audio);
}

// The file with a chunk after its samples, as editors that append their notes leave it.
std::filesystem::path withTrailingChunk(const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes = VelmoraTest::readBytes(file);
    // The length field holds 6, the payload only: four bytes of INFO and two more. With the 8-byte
    // chunk header that adds 14 bytes, which a reader running to the end of the file would take
    // for three extra 16-bit stereo frames.
    const std::uint8_t chunk[] = {'L', 'I', 'S', 'T', 6, 0, 0, 0, 'I', 'N', 'F', 'O', 1, 2};
    bytes.insert(bytes.end(), std::begin(chunk), std::end(chunk));
    // The RIFF size leaves out its own 8-byte header and has to grow with the appended chunk, or
    // the chunk would lie outside the declared file.
    const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
    std::memcpy(bytes.data() + 4, &riff, 4);
    VelmoraTest::writeBytes(file, bytes);
    return file;
}

// Offset of the length field of the file's data chunk.
std::size_t dataLengthOffset(const std::vector<std::uint8_t>& bytes) {
    // Starts after the 12 bytes of RIFF, size and WAVE, and looks at each byte offset instead of
    // walking the chunks. The bound keeps the four length bytes after the tag inside the buffer.
    for (std::size_t i = 12; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "data", 4) == 0)
            return i + 4;
    throw std::runtime_error("no data chunk");
}

// Works with either reader. The buffer is sized for the frames asked for, then cut to the frames
// delivered, so a request past the end gives a shorter vector instead of trailing zeros.
std::vector<float> readAll(auto& reader, std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames * reader.channels()));
    out.resize(static_cast<std::size_t>(reader.readInto(frames, out.data()) * reader.channels()));
    return out;
}

} // namespace

// The WAV reader stands in for FFmpeg's decode, so every frame it gives, from the top and after a seek,
// is the one FFmpeg gives.
TEST(PcmWavReader, GivesFFmpegsFramesForEverySampleLayout) {
    TempDir dir;
    const struct {
        const char* name;
        int channels;
        const char* args;
    } cases[] = {
        {"s16.wav", 2, "-c:a pcm_s16le"},
        {"u8.wav", 1, "-c:a pcm_u8"},
        {"s24.wav", 2, "-c:a pcm_s24le"},
        {"s32.wav", 1, "-c:a pcm_s32le"},
        {"f32.wav", 2, "-c:a pcm_f32le"},
        // More than two channels: written as WAVE_FORMAT_EXTENSIBLE.
        {"six.wav", 6, "-c:a pcm_s16le"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = render(dir, c.name, c.channels, c.args);
        if (std::string(c.name) == "s16.wav")
            file = withTrailingChunk(file);
        auto wav = PcmWavReader::open(file);
        ASSERT_TRUE(wav.has_value());
        FFmpegSourceReader general(file, true);
        EXPECT_EQ(wav->channels(), general.channels());
        EXPECT_EQ(wav->rate(), general.rate());
        // Asserted because the read size and seek target below are derived from this length.
        ASSERT_EQ(wav->length(), general.length());

        const std::int64_t frames = wav->length();
        // Asks for 100 frames too many, so that both readers have to stop at the end by
        // themselves; for the WAV reader that short read must not count as a failure.
        const std::vector<float> expected = readAll(general, frames + 100);
        EXPECT_EQ(readAll(*wav, frames + 100), expected);
        EXPECT_FALSE(wav->failed());
        EXPECT_EQ(wav->position(), frames);

        // An uneven spot inside the file: 66150 frames, for example, would give 22050 + 17 =
        // 22067.
        const std::int64_t at = frames / 3 + 17;
        ASSERT_TRUE(wav->seek(at));
        ASSERT_TRUE(general.seek(at));
        EXPECT_EQ(readAll(*wav, 1000), readAll(general, 1000));
        EXPECT_FALSE(wav->seek(frames + 1));
    }
}

TEST(PcmWavReader, LeavesOtherFilesToTheGeneralReader) {
    TempDir dir;
    const std::filesystem::path plain = render(dir, "plain.wav", 2, "-c:a pcm_s16le");
    std::vector<std::uint8_t> bytes = VelmoraTest::readBytes(plain);
    const std::size_t lengthAt = dataLengthOffset(bytes);
    // Patches a copy of the bytes, so each variant differs from the readable original only in its
    // declared data length.
    auto withDataLength = [&](const std::string& name, std::uint32_t length) {
        std::vector<std::uint8_t> copy = bytes;
        std::memcpy(copy.data() + lengthAt, &length, 4);
        VelmoraTest::writeBytes(dir / name, copy);
        return dir / name;
    };
    // Covers sample formats the reader does not take, a file that is not WAV, a file cut short of
    // its declared length, a length of all ones as streaming writers leave it, no samples at all,
    // and a path that does not exist. Each has to yield an empty result, not an exception.
    const std::filesystem::path refused[] = {
        render(dir, "adpcm.wav", 2, "-c:a adpcm_ms"),
        render(dir, "f64.wav", 2, "-c:a pcm_f64le"),
        render(dir, "tone.flac", 2, "-c:a flac"),
        VelmoraTest::truncatedCopy(plain, dir / "cut.wav", 0.5),
        withDataLength("streamed.wav", 0xFFFFFFFF),
        withDataLength("empty.wav", 0),
        dir / "missing.wav",
    };
    for (const auto& file : refused) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_FALSE(PcmWavReader::open(file).has_value());
    }
}
