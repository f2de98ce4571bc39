/*
 * Runs the extractor on encoded audio and on files that must be refused, and compares the returned
 * facts or the kind of error thrown. Inputs come from the shared codec fixtures, from makeAudio()
 * with encoder options in an AudioSpec, from runFFmpeg() with a full command line, or from raw
 * bytes. A successful call is judged by its metadata, a refusal by the kind of the AnalyserError,
 * because callers can tell an unreadable file from one without an audio track.
 */
#include "KestruneCore/Services/Probe/MetadataExtractor.h"

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

TEST(MetadataExtractor, EveryCodecReportsItsFacts) {
    TempDir dir;
    for (const auto& fixture : standardCodecFixtures()) {
        SCOPED_TRACE(fixture.name);
        auto file = cachedFixture(fixture, 3.0);
        auto meta = MetadataExtractor().extract(file);
        EXPECT_EQ(toString(meta.codec), fixture.codec);
        EXPECT_EQ(toString(ContainerProber::probe(file).kind), fixture.container);
        // Opus decodes at 48 kHz whatever rate went into the encoder, so it is the one codec here
        // that does not report 44100.
        EXPECT_EQ(meta.sampleRate, fixture.codec == "opus" ? 48000 : 44100);
        EXPECT_EQ(meta.channels, 2);
        // Raw ADTS has no duration of its own; it is estimated from the bit rate.
        EXPECT_NEAR(meta.duration, 3.0, fixture.name == "aac_adts" ? 0.3 : 0.06);
        // Bit depth and declared bit rate exclude each other: a lossless track has the first, a
        // lossy one the second, and the other field must stay empty.
        if (fixture.lossless) {
            EXPECT_EQ(meta.bitDepth, fixture.bitDepth);
            EXPECT_FALSE(meta.declaredBitrateKbps);
        } else {
            EXPECT_FALSE(meta.bitDepth);
            ASSERT_TRUE(meta.declaredBitrateKbps);
            // A fixture without a positive bit rate has no target to compare with, but the
            // extractor must still have reported some rate. Where there is one, 12 percent either
            // way is accepted; a target of 128 would allow about 113 to 143.
            if (fixture.bitrateKbps > 0) {
                EXPECT_NEAR(static_cast<double>(*meta.declaredBitrateKbps), fixture.bitrateKbps,
                            fixture.bitrateKbps * 0.12);
            }
        }
        if (fixture.codec == "aac") {
            EXPECT_EQ(meta.aacProfile, AACProfile::lc);
        } else {
            EXPECT_FALSE(meta.aacProfile);
        }
    }
}

TEST(MetadataExtractor, TagsAndYears) {
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 1;
    for (std::string ext : {"mp3", "flac", "m4a", "ogg"}) {
        SCOPED_TRACE(ext);
        // The same tags go through four file types, each with its own way of storing them. The
        // date is a full timestamp, of which the year alone is expected back.
        audioSpec.outputArgs =
            "-metadata title='Blue Hour' -metadata artist=Kestrel -metadata album='Night Run' "
            "-metadata genre=House -metadata date=2019-05-01T10:00:00Z -metadata comment=x";
        auto meta = MetadataExtractor().extract(makeAudio(dir / ("tagged." + ext), audioSpec));
        EXPECT_EQ(meta.tags.title, "Blue Hour");
        EXPECT_EQ(meta.tags.artist, "Kestrel");
        EXPECT_EQ(meta.tags.album, "Night Run");
        EXPECT_EQ(meta.tags.genre, "House");
        EXPECT_EQ(meta.tags.year, 2019);
        EXPECT_FALSE(meta.tags.taggedBPM);
        EXPECT_FALSE(meta.tags.taggedKey);
    }
    EXPECT_EQ(MetadataExtractor::parseYear("1999"), 1999);
    EXPECT_EQ(MetadataExtractor::parseYear("2099-12"), 2099);
    // 1900 and 2100 are just outside the accepted years, while 2099 above is inside and its "-12"
    // is ignored. Four characters are not enough: "19x9" and "-199" fail because they are not four
    // digits.
    for (const char* bad : {"99", "1900", "2100", "", "19x9", "-199"})
        EXPECT_FALSE(MetadataExtractor::parseYear(bad)) << bad;
}

TEST(MetadataExtractor, LinearPCMTakesItsCodecFromTheExtension) {
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 1;
    audioSpec.outputArgs = "-c:a pcm_s16le -f wav";
    auto wav = makeAudio(dir / "a.wav", audioSpec);
    EXPECT_EQ(MetadataExtractor().extract(wav).codec, AudioCodec::wav);
    // The bytes are identical to a.wav, so the extension alone accounts for the different result.
    // With the codec unknown, the bit depth is left out as well.
    std::filesystem::copy_file(wav, dir / "a.pcm");
    auto odd = MetadataExtractor().extract(dir / "a.pcm");
    EXPECT_EQ(odd.codec, AudioCodec::unknown);
    EXPECT_FALSE(odd.bitDepth);
}

TEST(MetadataExtractor, Mp3BitrateComesFromTheTagFreeSize) {
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 5;
    // A large picture-free comment pads the ID3 tag; it must not raise the declared rate.
    audioSpec.outputArgs = "-c:a libmp3lame -b:a 192k -metadata comment=" + std::string(20000, 'c');
    // Five seconds at 192 kbps are about 120000 bytes. Counting the 20000 bytes of comment as
    // audio would add 20000 * 8 / 5 = 32 kbps and give about 224, far beyond the tolerance of 3
    // below.
    const auto padded = makeAudio(dir / "padded.mp3", audioSpec);
    // Some taggers set the top bit of the size bytes, which carry only 7 bits each.
    auto highBits = readBytes(padded);
    // The two files differ in these four bits alone, so both must give the same rate. A reader
    // that took the set bits for a missing tag would count the comment as audio.
    for (std::size_t i = 6; i < 10; ++i)
        highBits[i] |= 0x80;
    writeBytes(dir / "high bits.mp3", highBits);
    for (const auto& file : {padded, dir / "high bits.mp3"}) {
        SCOPED_TRACE(file.filename().string());
        auto meta = MetadataExtractor().extract(file);
        ASSERT_TRUE(meta.declaredBitrateKbps);
        EXPECT_NEAR(static_cast<double>(*meta.declaredBitrateKbps), 192, 3);
    }
}

TEST(MetadataExtractor, BadInputThrowsTypedErrors) {
    TempDir dir;
    writeBytes(dir / "empty.mp3", {});
    writeBytes(dir / "text.mp3", std::vector<std::uint8_t>(3000, 'a'));
    std::vector<std::filesystem::path> bad = {dir / "empty.mp3", dir / "text.mp3", dir / "missing.flac"};
    // Root can read a file whatever its permission bits say, so for root the locked file would
    // open normally and the expected error would not come.
    if (::geteuid() != 0) {
        AudioSpec audioSpec;
        audioSpec.seconds = 1;
        audioSpec.outputArgs = "-c:a flac";
        auto locked = makeAudio(dir / "locked.flac", audioSpec);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        bad.push_back(locked);
    }
    for (const auto& file : bad) {
        SCOPED_TRACE(file.string());
        try {
            MetadataExtractor().extract(file);
            // Reached only if extract() returned. ADD_FAILURE records the failure without leaving
            // the test, so the remaining files are still tried.
            ADD_FAILURE() << "no error";
        } catch (const AnalyserError& e) {
            EXPECT_EQ(e.kind(), AnalyserError::Kind::fileUnreadable);
        }
    }
    // Text and noise under every audio extension: FFmpeg probes some of them as speech or raw
    // formats, which must not turn into a track of the family the name promises.
    std::vector<std::uint8_t> text;
    // The size is checked once per line, so the text ends on a whole line and may run slightly
    // over 60 KB.
    for (int i = 0; text.size() < 60 * 1024; ++i)
        for (char c : fmt::format("line {} of a text file that is not audio\n", i))
            text.push_back(static_cast<std::uint8_t>(c));
    std::vector<std::uint8_t> noise(60 * 1024);
    // A fixed seed gives the same noise on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits, and the top byte is used because the low bits of such a
    // generator repeat after short periods.
    std::uint32_t seed = 12345;
    for (auto& b : noise) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    for (const char* ext : {"flac", "m4a", "ogg", "opus", "wav", "aiff", "wma", "mp3", "aac"}) {
        for (const auto& [name, bytes] : {std::pair{"text", text}, std::pair{"noise", noise}}) {
            const auto file = dir / fmt::format("{}.{}", name, ext);
            writeBytes(file, bytes);
            SCOPED_TRACE(file.string());
            // Two results are accepted: an AnalyserError of any kind but cancelled, or, under the
            // mp3 extension alone, metadata.
            try {
                const auto meta = MetadataExtractor().extract(file);
                // Only a probe that found the named family itself may stand; its decode then fails.
                EXPECT_EQ(std::string(ext), "mp3") << toString(meta.codec);
            } catch (const AnalyserError& e) {
                EXPECT_NE(e.kind(), AnalyserError::Kind::cancelled);
            }
        }
    }

    // Real speech files under a music extension: the probe finds them by their own magic.
    runFFmpeg("-f lavfi -i sine=d=2 -ar 8000 -ac 1 -c:a libgsm_ms -f wav " +
              shellQuote((dir / "gsm.flac").string()));
    runFFmpeg("-f lavfi -i sine=d=2 -ar 8000 -ac 1 -c:a libspeex -f ogg " +
              shellQuote((dir / "speex.m4a").string()));
    // Both files hold valid audio, WAV with GSM and Ogg with Speex, so broken data is not what
    // makes them fail. They must be refused because their codec does not belong to the family the
    // extension names.
    for (const auto& file : {dir / "gsm.flac", dir / "speex.m4a"}) {
        SCOPED_TRACE(file.string());
        try {
            const auto meta = MetadataExtractor().extract(file);
            ADD_FAILURE() << "read as " << toString(meta.codec);
        } catch (const AnalyserError& e) {
            EXPECT_EQ(e.kind(), AnalyserError::Kind::fileUnreadable);
        }
    }

    // A video-only file has no audio track.
    runFFmpeg("-f lavfi -i color=c=black:s=32x32:d=1 -c:v mpeg4 " + shellQuote((dir / "video.mp4").string()));
    try {
        MetadataExtractor().extract(dir / "video.mp4");
        ADD_FAILURE() << "no error";
    } catch (const AnalyserError& e) {
        // The container itself can be read, so the error must be noAudioTrack and not the
        // fileUnreadable expected for damaged or foreign content.
        EXPECT_EQ(e.kind(), AnalyserError::Kind::noAudioTrack);
    }
}

} // namespace
