#include "KestruneCore/Services/Analysis/LoudnessAnalyzer.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

LoudnessResult oracle(const std::vector<float>& interleaved, int channels, int rate) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK),
        [](ebur128_state* s) { ebur128_destroy(&s); });
    ebur128_add_frames_float(st.get(), interleaved.data(),
                             interleaved.size() / static_cast<std::size_t>(channels));
    LoudnessResult r;
    ebur128_loudness_global(st.get(), &r.integratedLUFS);
    double peak = 0;
    for (int c = 0; c < channels; ++c) {
        double p = 0;
        ebur128_true_peak(st.get(), static_cast<unsigned>(c), &p);
        peak = std::max(peak, p);
    }
    r.truePeakDBTP = 20 * std::log10(peak);
    return r;
}

// FFmpeg's own meter over its own decode of the file: the integrated loudness and the largest true peak
// (dBTP) of its last report.
LoudnessResult ffmpegMeter(const std::filesystem::path& file, const std::filesystem::path& report) {
    runFFmpeg("-i " + shellQuote(file.string()) + " -af ebur128=metadata=1:peak=true,ametadata=print:file=" +
              shellQuote(report.string()) + " -f null -");
    std::ifstream in(report);
    LoudnessResult r;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("lavfi.r128.I=", 0) == 0)
            r.integratedLUFS = std::stod(line.substr(13));
        else if (line.rfind("lavfi.r128.true_peak=", 0) == 0)
            r.truePeakDBTP = 20 * std::log10(std::stod(line.substr(21)));
    }
    return r;
}

struct FileCase {
    const char* name;
    int rate;
    int channels;
    const char* signal;
    const char* outputArgs;
};

} // namespace

// The decoder's native channels feed the meter during the one decode, as the scan does; the oracle
// measures ffmpeg's own decode of the same file.
TEST(LoudnessAnalyzer, AgreesWithLibebur128OnFiles) {
    TempDir dir;
    const std::vector<FileCase> cases = {
        {"mono.wav", 44100, 1,
         "aevalsrc=(0.05+0.45*gt(mod(t\\,4)\\,2))*sin(2*PI*997*t)+0.05*random(0):s={rate}", "-c:a pcm_s16le"},
        {"stereo.flac", 44100, 2,
         "aevalsrc=0.3*sin(2*PI*220*t)+0.1*random(0)|0.2*sin(2*PI*3000*t)*(1+sin(2*PI*0.5*t)):s={rate}",
         "-c:a flac"},
        {"stereo48k.wav", 48000, 2, "aevalsrc=0.7*sin(2*PI*12000*t+0.4)|0.02*random(1):s={rate}",
         "-c:a pcm_f32le"},
        {"surround.wav", 48000, 6, "anoisesrc=color=pink:amplitude=0.3:sample_rate={rate}", "-c:a pcm_s24le"},
        {"stereo.mp3", 44100, 2, "anoisesrc=color=pink:amplitude=0.5:sample_rate={rate}",
         "-c:a libmp3lame -b:a 192k"},
    };
    AudioDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSpec audioSpec;
        audioSpec.seconds = 12;
        audioSpec.sampleRate = c.rate;
        audioSpec.channels = c.channels;
        audioSpec.signal = c.signal;
        audioSpec.outputArgs = c.outputArgs;
        const auto file = makeAudio(dir / c.name, audioSpec);

        const LoudnessResult expected = oracle(decodeWithFFmpeg(file), c.channels, c.rate);

        std::unique_ptr<LoudnessMeter> meter;
        AudioDecoder::DecodeOptions options;
        options.nativeSink = [&](std::span<const float> chunk, int channels, double rate) {
            if (!meter)
                meter = std::make_unique<LoudnessMeter>(channels, rate);
            meter->addInterleaved(chunk);
        };
        const auto decoded = decoder.decodeMono(file, 44100, options);
        ASSERT_TRUE(meter);
        EXPECT_EQ(meter->channels(), c.channels);
        EXPECT_EQ(meter->sampleRate(), c.rate);
        EXPECT_FALSE(decoded.truncated);
        const LoudnessResult got = meter->result();
        EXPECT_NEAR(got.integratedLUFS, expected.integratedLUFS, 0.1);
        EXPECT_NEAR(got.truePeakDBTP, expected.truePeakDBTP, 0.2);
    }
}

// What a scan stores against ffmpeg's own meter, to 0.05 LU and 0.1 dBTP, on the codecs and layouts of a
// collection. Every signal fades in and out: a tone that starts at full level rings in any oversampling
// filter, by as much as half a decibel in ffmpeg's, which is the filters' difference, not the peak's.
// The noise is seeded: a sharp spike of unseeded noise lands now and then where the two oversampling
// filters part by more than 0.1 dB, and a test that measures other audio each run is no check.
TEST(LoudnessAnalyzer, AgreesWithFFmpegsMeterOnFiles) {
    TempDir dir;
    const std::string fades = ",afade=t=in:d=0.5,afade=t=out:st=9.5:d=0.5";
    const std::vector<FileCase> cases = {
        {"bursts.wav", 44100, 1,
         "aevalsrc=(0.05+0.45*gt(mod(t\\,4)\\,2))*sin(2*PI*997*t)+0.05*random(0):s={rate}", "-c:a pcm_s16le"},
        {"pink.flac", 44100, 2, "anoisesrc=color=pink:amplitude=0.5:seed=7:sample_rate={rate}", "-c:a flac"},
        {"treble48k.wav", 48000, 2, "aevalsrc=0.7*sin(2*PI*12000*t+0.4)|0.02*random(1):s={rate}",
         "-c:a pcm_f32le"},
        {"surround.wav", 48000, 6, "anoisesrc=color=pink:amplitude=0.3:seed=7:sample_rate={rate}",
         "-c:a pcm_s24le"},
        {"pink.mp3", 44100, 2, "anoisesrc=color=pink:amplitude=0.5:seed=7:sample_rate={rate}",
         "-c:a libmp3lame -b:a 192k"},
        {"pink.m4a", 48000, 2, "anoisesrc=color=pink:amplitude=0.4:seed=7:sample_rate={rate}",
         "-c:a aac -b:a 256k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSpec audioSpec;
        audioSpec.seconds = 10;
        audioSpec.sampleRate = c.rate;
        audioSpec.channels = c.channels;
        audioSpec.signal = std::string(c.signal) + fades;
        audioSpec.outputArgs = c.outputArgs;
        const auto file = makeAudio(dir / c.name, audioSpec);
        const LoudnessResult expected = ffmpegMeter(file, dir / (std::string(c.name) + ".r128"));

        std::unique_ptr<LoudnessMeter> meter;
        AudioDecoder::DecodeOptions options;
        options.nativeSink = [&](std::span<const float> chunk, int channels, double rate) {
            if (!meter)
                meter = std::make_unique<LoudnessMeter>(channels, rate);
            meter->addInterleaved(chunk);
        };
        (void)AudioDecoder().decodeMono(file, 44100, options);
        ASSERT_TRUE(meter);
        const LoudnessResult got = meter->result();
        EXPECT_NEAR(got.integratedLUFS, expected.integratedLUFS, 0.05);
        EXPECT_NEAR(got.truePeakDBTP, expected.truePeakDBTP, 0.1);
    }
}

TEST(LoudnessAnalyzer, KnownSignals) {
    // A full-scale 997 Hz sine in one channel reads about -3.01 LUFS.
    std::vector<float> sine(48000 * 5);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2 * M_PI * 997.0 * static_cast<double>(i) / 48000.0));
    EXPECT_NEAR(LoudnessAnalyzer::measure(sine, 1, 48000).integratedLUFS, -3.01, 0.05);

    // A sine at a quarter of the rate sampled 45 degrees off its crests: the samples stop 3 dB
    // below the true peak, which the oversampling finds. Faded in and out, so that no edge rings.
    std::vector<float> quarter(48000 * 2);
    for (std::size_t i = 0; i < quarter.size(); ++i) {
        const double fade = std::min({1.0, i / 4800.0, (quarter.size() - 1 - i) / 4800.0});
        quarter[i] = static_cast<float>(fade * std::sin(M_PI / 2 * static_cast<double>(i) + M_PI / 4));
    }
    EXPECT_NEAR(*std::max_element(quarter.begin(), quarter.end()), std::sqrt(0.5), 1e-3);
    EXPECT_NEAR(LoudnessAnalyzer::measure(quarter, 1, 48000).truePeakDBTP, 0.0, 0.1);

    // Edges: nothing, one sample, silence, a signal shorter than one 400 ms block.
    EXPECT_EQ(LoudnessAnalyzer::measure({}, 1, 48000), (LoudnessResult{-70.0, -120.0}));
    const float one = 0.5f;
    EXPECT_EQ(LoudnessAnalyzer::measure({&one, 1}, 1, 48000), (LoudnessResult{-70.0, -120.0}));
    std::vector<float> silence(48000 * 10, 0.0f);
    EXPECT_EQ(LoudnessAnalyzer::measure(silence, 2, 48000), (LoudnessResult{-70.0, -140.0}));
    std::vector<float> shortBurst(18720, 0.5f);
    const auto r = LoudnessAnalyzer::measure(shortBurst, 1, 48000);
    EXPECT_EQ(r.integratedLUFS, -70.0);
    EXPECT_GT(r.truePeakDBTP, -7.0);
}

TEST(LoudnessAnalyzer, ChunkingDoesNotChangeTheResult) {
    std::vector<float> x(2 * 44100 * 6);
    std::uint32_t seed = 1;
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.8f;
    }
    const auto whole = LoudnessAnalyzer::measure(x, 2, 44100);
    LoudnessMeter meter(2, 44100);
    for (std::size_t pos = 0, step = 2 * 777; pos < x.size(); pos += step)
        meter.addInterleaved({x.data() + pos, std::min(step, x.size() - pos)});
    EXPECT_NEAR(meter.result().integratedLUFS, whole.integratedLUFS, 1e-9);
    EXPECT_EQ(meter.result().truePeakDBTP, whole.truePeakDBTP);
}

// The meter carries its filter states, hop sums and the samples the oversampling reaches back to from
// chunk to chunk, whatever the chunk size (down to single frames) and channel count. Chunks of whole
// 100 ms hops give exactly the loudness of the whole signal; others split a hop's sum, which may move
// the last bits.
TEST(LoudnessAnalyzer, AnyChunkingAndChannelCountGivesTheWholeSignalsResult) {
    constexpr int kRate = 44100;
    constexpr std::size_t kHop = kRate / 10;
    for (const int channels : {1, 2, 3, 6}) {
        // Noise under a sine at a quarter of the rate whose crests fall between samples, loudest in
        // the middle, so that the true peak depends on interpolated points across chunk edges.
        std::vector<float> x(static_cast<std::size_t>(channels) * kRate * 3);
        std::uint32_t seed = 7;
        for (std::size_t i = 0; i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const double t = static_cast<double>(i / static_cast<std::size_t>(channels)) / kRate;
            const double swell = std::exp(-8 * (t - 1.5) * (t - 1.5));
            x[i] = static_cast<float>(0.9 * swell * std::sin(M_PI / 2 * t * kRate + M_PI / 4 + (i % 2)) +
                                      0.05 * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f));
        }
        const auto whole = LoudnessAnalyzer::measure(x, channels, kRate);
        for (const std::size_t frames :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{8}, std::size_t{9},
              std::size_t{17}, std::size_t{64}, std::size_t{65}, kHop, 3 * kHop}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, chunks of " << frames << " frames");
            LoudnessMeter meter(channels, kRate);
            const std::size_t step = frames * static_cast<std::size_t>(channels);
            for (std::size_t pos = 0; pos < x.size(); pos += step)
                meter.addInterleaved({x.data() + pos, std::min(step, x.size() - pos)});
            const LoudnessResult chunked = meter.result();
            EXPECT_EQ(chunked.truePeakDBTP, whole.truePeakDBTP);
            if (frames % kHop == 0)
                EXPECT_EQ(chunked.integratedLUFS, whole.integratedLUFS);
            else
                EXPECT_NEAR(chunked.integratedLUFS, whole.integratedLUFS, 1e-9);
        }
    }
}

TEST(LoudnessAnalyzer, ChannelWeights) {
    EXPECT_EQ(LoudnessMeter::channelWeights(1), std::vector<double>{1.0});
    EXPECT_EQ(LoudnessMeter::channelWeights(6), (std::vector<double>{1, 1, 1, 0, 1.41, 1.41}));
}
