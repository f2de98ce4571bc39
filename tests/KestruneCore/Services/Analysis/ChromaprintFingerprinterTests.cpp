/*
 * Checks that a track gets the same fingerprint whether its samples arrive in one call or in
 * pieces through a stream, and nearly the same one when it is decoded at a lower rate. The
 * one-shot call serves as the reference, and the streamed and low-rate results are compared with
 * it. The remaining tests pin the sample conversion and what empty or rateless input yields.
 */
#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Duplicates/FingerprintSimilarity.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace KestruneCore;
using namespace VelmoraTest;

TEST(ChromaprintFingerprinter, SampleConversion) {
    // Values beyond full scale are clamped, and the scale is 32767 on both sides, so -1.0 gives
    // -32767 and not -32768. The fraction is cut off, not rounded: 0.5 * 32767 = 16383.5 becomes
    // 16383.
    EXPECT_EQ(ChromaprintFingerprinter::toPCM16(1.5f), 32767);
    EXPECT_EQ(ChromaprintFingerprinter::toPCM16(1.0f), 32767);
    EXPECT_EQ(ChromaprintFingerprinter::toPCM16(-1.0f), -32767);
    EXPECT_EQ(ChromaprintFingerprinter::toPCM16(-2.0f), -32767);
    EXPECT_EQ(ChromaprintFingerprinter::toPCM16(0.5f), 16383);
}

TEST(ChromaprintFingerprinter, EmptyInputsGiveNoHashes) {
    ChromaprintFingerprinter f;
    const auto empty = f.fingerprint({}, 44100, 1);
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.durationSeconds, 0);
    EXPECT_EQ(empty.sampleRateHz, 44100);
    EXPECT_EQ(empty.analyzerVersion, 1);
    std::vector<float> tenSeconds(441000, 0.1f);
    // No length can be worked out from a rate of 0, so the duration is 0 although samples are
    // present.
    const auto noRate = f.fingerprint(tenSeconds, 0, 1);
    EXPECT_TRUE(noRate.isEmpty());
    EXPECT_EQ(noRate.durationSeconds, 0);
    EXPECT_EQ(f.fingerprint(tenSeconds, 44100, 1).durationSeconds, 10.0);
}

TEST(ChromaprintFingerprinter, MusicGivesStableHashes) {
    TempDir dir;
    AudioSpec audioSpec;
    audioSpec.seconds = 15;
    audioSpec.channels = 1;
    // The tone steps through 220, 330, 440 and 550 Hz, a second each, then repeats. The backslash
    // keeps FFmpeg from reading the comma as a filter separator.
    audioSpec.signal = "aevalsrc=0.3*sin(2*PI*(220+110*floor(mod(t\\,4)))*t)+0.1*random(0):s={rate}";
    audioSpec.outputArgs = "-c:a pcm_s16le";
    const auto file = makeAudio(dir / "music.wav", audioSpec);
    const auto samples = decodeWithFFmpeg(file, 44100, 1);
    ChromaprintFingerprinter f;
    const auto a = f.fingerprint(samples, 44100, 1);
    EXPECT_GT(a.hashes.size(), 50u);
    EXPECT_EQ(a, f.fingerprint(samples, 44100, 1));
    EXPECT_EQ(a.sampleRateHz, 44100);
    EXPECT_DOUBLE_EQ(a.durationSeconds, samples.size() / 44100.0);

    // The same audio handed over at Chromaprint's own rate (as the library's backfill does) gives
    // practically the same hashes, so fingerprints from both paths can be compared.
    const auto low = f.fingerprint(decodeWithFFmpeg(file, 11025, 1), 11025, 1);
    EXPECT_EQ(low.hashes.size(), a.hashes.size());
    // Two separate decodes need not match bit for bit, hence a threshold instead of equality.
    EXPECT_GT(FingerprintSimilarity::similarity(a, low), 0.95);
}

// Rates that are multiples of Chromaprint's own are brought down before it sees them (by 2, 4, 8 ...);
// others go to it as they are. Either way a track fed in pieces of any size prints as the whole.
TEST(ChromaprintFingerprinter, PiecesGiveTheWholeTracksPrintAtEveryRate) {
    for (const int rate : {22050, 44100, 88200, 48000}) {
        SCOPED_TRACE(rate);
        std::vector<float> x(static_cast<std::size_t>(rate) * 12);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            x[i] =
                static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 110 * std::floor(std::fmod(t, 4))) * t) +
                                   0.2 * std::sin(2 * M_PI * 3 * 220 * t) * (std::fmod(t, 0.5) < 0.1));
        }
        const ChromaprintFingerprinter f;
        const Fingerprint whole = f.fingerprint(x, rate, 1);
        // Without this, two empty prints would compare equal below and prove nothing.
        ASSERT_GT(whole.hashes.size(), 40u);
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{100000}}) {
            // Pieces of 1 and 7 samples end in the middle of a group of 2, 4 or 8, so the stream
            // has to carry the remainder into the next call.
            SCOPED_TRACE(piece);
            ChromaprintFingerprinter::Stream stream(rate, 1);
            for (std::size_t at = 0; at < x.size(); at += piece)
                stream.process(std::span<const float>(x).subspan(at, std::min(piece, x.size() - at)));
            EXPECT_EQ(stream.finish(), whole);
        }
    }
}
