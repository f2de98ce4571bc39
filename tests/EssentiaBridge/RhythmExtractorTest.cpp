#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "EssentiaBridge/RhythmExtractor.h"
#include "tests/support/TempoKeyTestSupport.h"

using EssentiaBridge::RhythmExtractor;

namespace {

const double kMaxBits = std::log2(40.0);

// Largest distance from a detected beat to the nearest click.
double worstOffset(const std::vector<float>& ticks, double bpm, double firstBeat) {
    double worst = 0;
    const double period = 60.0 / bpm;
    for (float t : ticks) {
        const double k = std::round((t - firstBeat) / period);
        worst = std::max(worst, std::abs(t - (firstBeat + k * period)));
    }
    return worst;
}

} // namespace

TEST(RhythmExtractor, ClickTracksGiveTheirTempoAndBeatsOnTheClicks) {
    struct Case {
        double bpm;
        double firstBeat;
    };
    for (const Case c : {Case{120.0, 0.0}, Case{93.5, 0.25}, Case{141.0, 0.6}, Case{174.0, 0.1}}) {
        SCOPED_TRACE(c.bpm);
        const auto audio = VelmoraTest::clickTrack(c.bpm, 30.0, c.firstBeat);
        const auto r = RhythmExtractor().compute(audio);
        // The tracker may settle on the tempo or on half of it (folding happens later).
        const double ratio = r.bpm / c.bpm;
        EXPECT_TRUE(std::abs(ratio - 1.0) < 0.005 || std::abs(ratio - 0.5) < 0.005) << r.bpm;
        ASSERT_GE(r.ticks.size(), 20u);
        EXPECT_LT(worstOffset(r.ticks, c.bpm, c.firstBeat), 0.03);
        EXPECT_LT(r.ticks.front(), c.firstBeat + 2 * 60.0 / c.bpm);
        EXPECT_GT(r.ticks.back(), 30.0 - 3 * 60.0 / c.bpm);
        // Every tracker agrees on a metronome: the confidence is near the top of the scale.
        EXPECT_GE(r.confidence, 3.0);
        EXPECT_LE(r.confidence, kMaxBits + 1e-9);
        for (std::size_t i = 1; i < r.ticks.size(); ++i)
            ASSERT_GT(r.ticks[i], r.ticks[i - 1]);
    }
}

TEST(RhythmExtractor, DrumLoopUnderSustainedNotesKeepsTheBeat) {
    const auto audio =
        VelmoraTest::mix(VelmoraTest::drumLoop(105.0, 30.0), VelmoraTest::sustainedTriad(2, false, 30.0));
    const auto r = RhythmExtractor().compute(audio);
    const double ratio = r.bpm / 105.0;
    EXPECT_TRUE(std::abs(ratio - 1.0) < 0.005 || std::abs(ratio - 2.0) < 0.01) << r.bpm;
    EXPECT_LT(worstOffset(r.ticks, r.bpm, 0.0), 0.03);
}

TEST(RhythmExtractor, FollowsTempoChanges) {
    // A jump from 120 to 128 BPM halfway, and a steady ramp from 115 to 130 BPM.
    for (int ramp = 0; ramp < 2; ++ramp) {
        SCOPED_TRACE(ramp);
        std::vector<double> clicks;
        for (double t = 0; t < 40.0;) {
            clicks.push_back(t);
            t += 60.0 / (ramp ? 115.0 + 15.0 * t / 40.0 : (t < 20.0 ? 120.0 : 128.0));
        }
        const auto r = RhythmExtractor().compute(VelmoraTest::clicksAt(clicks, 40.0));
        EXPECT_GE(r.ticks.size(), clicks.size() - 2);
        EXPECT_LE(r.ticks.size(), clicks.size());
        for (float b : r.ticks) {
            double nearest = 1e9;
            for (double c : clicks)
                nearest = std::min(nearest, std::abs(b - c));
            EXPECT_LT(nearest, 0.03) << b;
        }
        EXPECT_GT(r.bpm, 119.0);
        EXPECT_LT(r.bpm, 129.0);
    }
}

TEST(RhythmExtractor, SilenceGivesNoBeatsAndNoiseLittleConfidence) {
    const auto silence = std::vector<float>(10 * 44100, 0.0f);
    const auto quiet = RhythmExtractor().compute(silence);
    EXPECT_EQ(quiet.bpm, 0.0);
    EXPECT_TRUE(quiet.ticks.empty());
    EXPECT_EQ(quiet.confidence, 0.0);

    const auto noise = RhythmExtractor().compute(VelmoraTest::whiteNoise(45.0, 3));
    EXPECT_LT(noise.confidence, 1.5);
    EXPECT_GE(noise.bpm, 0.0);

    // Short inputs around the frame and window sizes: whatever comes back is well formed.
    for (double seconds : {0.047, 0.05, 0.3, 1.0, 2.9, 6.0, 6.2}) {
        SCOPED_TRACE(seconds);
        const auto r = RhythmExtractor().compute(VelmoraTest::clickTrack(130.0, seconds));
        EXPECT_TRUE(std::isfinite(r.bpm) && std::isfinite(r.confidence));
        for (std::size_t i = 1; i < r.ticks.size(); ++i)
            EXPECT_GT(r.ticks[i], r.ticks[i - 1]);
        for (float t : r.ticks)
            EXPECT_TRUE(t >= 0 && t <= seconds + 0.1);
    }

    // Shorter than one analysis frame, and empty.
    EXPECT_TRUE(RhythmExtractor().compute(std::vector<float>(100, 0.5f)).ticks.empty());
    EXPECT_TRUE(RhythmExtractor().compute({}).ticks.empty());
}

TEST(RhythmExtractor, InformationGainMeasuresConsistencyOfTiming) {
    std::vector<double> grid, jittered, shifted, sparse;
    unsigned state = 12345;
    for (int i = 0; i < 60; ++i) {
        grid.push_back(0.5 * i);
        shifted.push_back(0.5 * i + 0.25); // consistently on the off-beat
        state = state * 1103515245u + 12345u;
        jittered.push_back(0.5 * i + ((state >> 16) % 1000) / 1000.0 * 0.5 - 0.25);
    }
    sparse = {1.0};
    EXPECT_NEAR(RhythmExtractor::informationGain(grid, grid), kMaxBits, 1e-9);
    // A constant offset is still a consistent relationship.
    EXPECT_NEAR(RhythmExtractor::informationGain(grid, shifted), kMaxBits, 1e-9);
    EXPECT_LT(RhythmExtractor::informationGain(grid, jittered), 1.5);
    EXPECT_EQ(RhythmExtractor::informationGain(grid, sparse), 0.0);
    EXPECT_EQ(RhythmExtractor::informationGain({}, grid), 0.0);
    // Symmetric: both directions are measured and the weaker counts.
    EXPECT_DOUBLE_EQ(RhythmExtractor::informationGain(grid, jittered),
                     RhythmExtractor::informationGain(jittered, grid));
}

TEST(RhythmExtractor, TempoOfBeatsIgnoresGapsAndFills) {
    std::vector<double> beats;
    for (int i = 0; i < 40; ++i)
        beats.push_back(i * 0.5);
    beats.insert(beats.begin() + 20, 9.75); // one stray beat between two
    EXPECT_NEAR(RhythmExtractor::tempoOfBeats(beats), 120.0, 1e-6);
    EXPECT_EQ(RhythmExtractor::tempoOfBeats(std::vector<double>{1.0}), 0.0);
    EXPECT_EQ(RhythmExtractor::tempoOfBeats(std::vector<double>{}), 0.0);
}

// Frames are read straight from the chunk where they lie in it and from the kept tail where they
// reach back into earlier chunks: every way of cutting the signal gives the very same per-hop values.
TEST(RhythmExtractor, DetectionFunctionsDoNotDependOnHowTheSignalIsCut) {
    const auto audio =
        VelmoraTest::mix(VelmoraTest::drumLoop(128.0, 12.0), VelmoraTest::sustainedTriad(9, true, 12.0));
    const auto whole = RhythmExtractor().detectionFunctions(audio);
    ASSERT_FALSE(whole.functions.empty());
    ASSERT_GT(whole.functions.front().size(), 1000u);
    // Pieces shorter than a hop, a hop, a frame and a little more, and far longer than a frame.
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{1, 511, 512, 2047, 2048, 2049, 3}, {100000, 1, 70000}, {4096, 333}}) {
        SCOPED_TRACE(pieces.front());
        RhythmExtractor::Stream stream;
        std::span<const float> rest(audio);
        for (std::size_t k = 0; !rest.empty(); ++k) {
            const auto n = std::min(pieces[k % pieces.size()], rest.size());
            stream.process(rest.first(n));
            rest = rest.subspan(n);
            EXPECT_LT(stream.retainedSamples(), static_cast<std::size_t>(RhythmExtractor::kFrameSize));
        }
        const auto cut = stream.finishFunctions();
        ASSERT_EQ(cut.functions.size(), whole.functions.size());
        for (std::size_t f = 0; f < whole.functions.size(); ++f)
            EXPECT_EQ(cut.functions[f], whole.functions[f]) << "function " << f;
    }
}

// Frames go through the transform two at a time, one as the real part and one as the imaginary part.
// The same audio one hop later puts every frame in the other half of its pair (and leaves the last
// frame without a partner in one of the two): each value must come out as before, up to rounding.
// The complex-domain function counts a bin only while its magnitude does not fall, so where a steady
// tone's magnitude stays level to the last digit, rounding may let a bin in or out: a few frames of
// a hundred may differ by more.
TEST(RhythmExtractor, AFramesValuesDoNotDependOnItsPlaceInATransformedPair) {
    const auto audio =
        VelmoraTest::mix(VelmoraTest::drumLoop(121.0, 8.0), VelmoraTest::sustainedTriad(2, false, 8.0));
    std::vector<float> later(RhythmExtractor::kHopSize, 0.0f);
    later.insert(later.end(), audio.begin(), audio.end());
    const auto first = RhythmExtractor().detectionFunctions(audio);
    const auto second = RhythmExtractor().detectionFunctions(later);
    // The complex-domain, energy, mel and information-gain functions; the beat emphasis weighs its
    // bands over the whole track, which the added hop of silence changes.
    for (const std::size_t f : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE(f);
        const auto& a = first.functions[f];
        const auto& b = second.functions[f];
        ASSERT_EQ(b.size(), a.size() + 1);
        const float top = *std::max_element(a.begin(), a.end());
        ASSERT_GT(top, 0.0f);
        // Frames are centred on multiples of the hop, so the later audio's frame 0 already holds its
        // first hop: from frame 2 on, a frame and the two it rises from are the same in both.
        std::size_t apart = 0;
        for (std::size_t t = 2; t < a.size(); ++t)
            apart += std::abs(b[t + 1] - a[t]) > 1e-4 * top;
        EXPECT_LE(apart, a.size() / 50) << "of " << a.size() << " frames";
    }
    // Every bin of a steady tone turns by the same phase from hop to hop, so each frame is what the two
    // before predict: past the onset, the complex-domain function stays near zero, whichever half of
    // a pair the frames took (a frame whose spectrum came out conjugated would break the prediction).
    std::vector<float> tone(3 * 44100);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(
            0.5 * std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 44100.0));
    const auto steady = RhythmExtractor().detectionFunctions(tone).functions[0];
    const float onset = *std::max_element(steady.begin(), steady.begin() + 4);
    ASSERT_GT(onset, 0.0f);
    for (std::size_t t = 4; t + 4 < steady.size(); ++t)
        ASSERT_LT(steady[t], 1e-3 * onset) << "frame " << t;
}
