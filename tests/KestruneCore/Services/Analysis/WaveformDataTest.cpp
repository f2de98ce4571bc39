/*
 * Checks the waveform drawn for a file, from the arithmetic that lays out its points to the cache
 * that keeps it. The WaveformData tests compute waveforms from small generated files and compare
 * them with worked values, with each other, or with a computation held to one processor. The
 * WaveformCache tests cover what is kept and who shares a computation; two of them replace the
 * computation with a function that blocks on a gate, so that requests and invalidation arrive
 * while it is known to be running. In those, the order of waiting, acting and opening the gate is
 * what makes the outcome certain.
 */
#include "KestruneCore/Services/Analysis/WaveformCache.h"
#include "KestruneCore/Services/Analysis/WaveformData.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <future>
#include <thread>

#include <sched.h>

using namespace KestruneCore;
using VelmoraTest::AudioSpec;
using VelmoraTest::makeAudio;
using VelmoraTest::TempDir;

namespace {

// Writes 16-bit PCM, which adds no encoder padding, so the tests can work out point counts from
// the duration: 2 s at 44.1 kHz is 88200 frames.
std::filesystem::path wav(const TempDir& dir, const std::string& name, double seconds,
                          const std::string& signal, int channels = 1) {
    AudioSpec audio;
    audio.seconds = seconds;
    audio.channels = channels;
    audio.signal = signal;
    audio.outputArgs = "-c:a pcm_s16le";
    return makeAudio(dir / name, audio);
}

} // namespace

// The first expected value is frames / target, the second the hop really used, the sixth the
// number of whole hops in the file. For 16000 points, 7938000 / 16000 gives 496 after rounding
// down, and 7938000 / 496 gives 16004, so slightly more points than asked for can come back. The
// last value is the hop times the one before it: 85 * 3969 = 337365.
TEST(WaveformData, LayoutFollowsTheWorkedValues) {
    struct Case {
        std::int64_t frames;
        int target;
        WaveformData::Layout expected;
    } cases[] = {
        // A 3-minute file at 44.1 kHz.
        {7938000, 2000, {3969, 3969, 4096, 23, 232, 2000, 85, 337365}},
        {7938000, 16000, {496, 496, 512, 2, 29, 16004, 256, 126976}},
        // Short hops are raised to 64 frames: 1562 points, never the 2000 asked for.
        {100000, 2000, {50, 64, 256, 1, 14, 1562, 256, 16384}},
        // A count of 0 or less is 1: one point over the whole file.
        {100000, 0, {100000, 100000, 4096, 23, 232, 1, 2, 200000}},
        {100000, -5, {100000, 100000, 4096, 23, 232, 1, 2, 200000}},
        {63, 2000, {0, 64, 256, 1, 14, 0, 256, 16384}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.target) + " points");
        EXPECT_EQ(WaveformData::layout(c.frames, 44100, c.target), c.expected);
    }
}

TEST(WaveformData, MonoAndIdenticalStereoGiveTheSameWaveform) {
    TempDir dir;
    // The commas inside gt() are escaped because a bare comma would end the filter in ffmpeg's
    // filter syntax.
    const std::string e = "0.5*sin(2*PI*120*t)+0.2*sin(2*PI*3000*t)*gt(t\\,1)";
    const auto mono = WaveformData::compute(wav(dir, "mono.wav", 2, "aevalsrc=" + e + ":s={rate}", 1), 500);
    const auto stereo =
        WaveformData::compute(wav(dir, "stereo.wav", 2, "aevalsrc=" + e + "|" + e + ":s={rate}", 2), 500);
    ASSERT_TRUE(mono.data && stereo.data);
    EXPECT_TRUE(mono.complete);
    // 88200 frames at 176 per point.
    EXPECT_EQ(mono.data->points.size(), 501u);
    // Exact equality, not nearness: mixing two identical channels must leave no trace in any
    // point.
    EXPECT_EQ(*mono.data, *stereo.data);
    EXPECT_DOUBLE_EQ(mono.data->durationSeconds, 2.0);
}

TEST(WaveformData, BandsAndPeaksAreScaledPerFile) {
    TempDir dir;
    // Bass for a second, then a loud mid tone, then quiet treble.
    const auto computed =
        WaveformData::compute(wav(dir, "bands.wav", 3,
                                  "aevalsrc=0.3*sin(2*PI*80*t)*lt(t\\,1)+0.9*sin(2*PI*1000*t)*between(t\\,"
                                  "1\\,2)+0.1*sin(2*PI*8000*t)*gt(t\\,2):s={rate}"),
                              300);
    ASSERT_TRUE(computed.data);
    const auto& p = computed.data->points;
    ASSERT_EQ(p.size(), 300u);
    // 300 points over 3 s are 100 a second, so 50, 150 and 250 fall in the middle of each tone,
    // away from the changes between them.
    const auto& bass = p[50];
    const auto& mid = p[150];
    const auto& treble = p[250];
    EXPECT_GT(bass.low, 10 * std::max(bass.mid, bass.high));
    EXPECT_GT(mid.mid, 10 * std::max(mid.low, mid.high));
    EXPECT_GT(treble.high, 10 * std::max(treble.low, treble.mid));
    float bandMax = 0, peakMax = 0;
    for (const auto& q : p) {
        bandMax = std::max({bandMax, q.low, q.mid, q.high});
        peakMax = std::max(peakMax, q.peak);
    }
    // One scale for the three bands: the loud mid tone reaches 1, the quiet treble does not.
    EXPECT_FLOAT_EQ(bandMax, 1.0f);
    EXPECT_FLOAT_EQ(mid.mid, 1.0f);
    EXPECT_LT(treble.high, 0.5f);
    EXPECT_FLOAT_EQ(peakMax, 1.0f);
    // Peaks are divided by the file's largest, here 0.9 from the mid tone, so the bass at 0.3
    // shows as a third.
    EXPECT_NEAR(bass.peak, 0.3f / 0.9f, 0.01f);
}

TEST(WaveformData, SilenceAndVeryShortFiles) {
    TempDir dir;
    const auto silent = WaveformData::compute(wav(dir, "silent.wav", 1, "anullsrc=r={rate}:cl=mono"), 100);
    ASSERT_TRUE(silent.data);
    ASSERT_EQ(silent.data->points.size(), 100u);
    // With a maximum of 0 there is nothing to scale by. A division by it would give NaN, which
    // equals nothing and would fail here.
    for (const auto& q : silent.data->points)
        EXPECT_EQ(q, WaveformData::Point{});

    // Fewer than 64 frames: no points, but a waveform.
    const auto tiny = WaveformData::compute(
        wav(dir, "tiny.wav", 50.0 / 44100, "sine=frequency=440:sample_rate={rate}"), 2000);
    ASSERT_TRUE(tiny.data);
    EXPECT_TRUE(tiny.data->points.empty());
    EXPECT_GT(tiny.data->durationSeconds, 0);

    // A file that cannot be opened or decoded gives an empty result rather than an exception.
    EXPECT_FALSE(WaveformData::compute(dir / "missing.wav", 2000).data);
    VelmoraTest::writeBytes(dir / "garbage.wav", std::vector<std::uint8_t>(4096, 0x5a));
    EXPECT_FALSE(WaveformData::compute(dir / "garbage.wav", 2000).data);
}

// A long file decodes in runs side by side on the processors there are; the waveform is the one
// a single pass over the file gives (a lossy decoder restarted inside the file agrees to within
// its pre-roll), and a file cut short gives what one pass gives, marked incomplete.
TEST(WaveformData, RunsDecodedSideBySideGiveTheOnePassWaveform) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one processor: every waveform is one pass";
    // The processors allowed to this process need not include number 0, so the first allowed one
    // is looked up.
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    // On a thread held to one processor the computation makes one pass.
    auto onePass = [&](const std::filesystem::path& file) {
        WaveformComputation result;
        // A pid of 0 means the calling thread, so only this helper thread is restricted and the
        // test's own thread keeps all its processors. The join makes sure the result is written
        // before it is returned.
        std::thread([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
            result = WaveformData::compute(file, 2000);
        }).join();
        return result;
    };

    TempDir dir;
    AudioSpec audio;
    audio.seconds = 30;
    audio.channels = 2;
    // Pitch and loudness keep changing through the 30 s, so a run placed a little too early or too
    // late would show in the points.
    audio.signal = "aevalsrc=0.5*sin(2*PI*(110+40*t)*t)*(0.5+0.5*sin(2*PI*0.7*t))|0.4*sin(2*PI*3000*t)*"
                   "(0.5+0.5*cos(2*PI*0.3*t)):s={rate}";
    const struct {
        const char* name;
        const char* args;
        float tolerance;
    } formats[] = {{"pcm.wav", "-c:a pcm_s16le", 0},
                   {"lossless.flac", "-c:a flac", 0},
                   {"lossy.mp3", "-c:a libmp3lame -b:a 192k", 0.01f}};
    for (const auto& f : formats) {
        audio.outputArgs = f.args;
        const auto file = makeAudio(dir / f.name, audio);
        const auto single = onePass(file);
        const auto side = WaveformData::compute(file, 2000);
        ASSERT_TRUE(single.data && side.data) << f.name;
        EXPECT_TRUE(single.complete && side.complete) << f.name;
        ASSERT_EQ(single.data->points.size(), side.data->points.size()) << f.name;
        // The largest difference over the four values of all points; PCM and FLAC allow none at
        // all.
        float worst = 0;
        for (std::size_t i = 0; i < side.data->points.size(); ++i) {
            const auto& a = single.data->points[i];
            const auto& b = side.data->points[i];
            for (float d : {a.low - b.low, a.mid - b.mid, a.high - b.high, a.peak - b.peak})
                worst = std::max(worst, std::fabs(d));
        }
        EXPECT_LE(worst, f.tolerance) << f.name;
    }

    const auto cut = VelmoraTest::truncatedCopy(dir / "pcm.wav", dir / "cut.wav", 0.6);
    const auto single = onePass(cut);
    const auto side = WaveformData::compute(cut, 2000);
    ASSERT_TRUE(single.data && side.data);
    EXPECT_FALSE(single.complete);
    EXPECT_FALSE(side.complete);
    EXPECT_EQ(side.data->points, single.data->points);
}

TEST(WaveformCache, ACutShortWaveformIsShownButNotKept) {
    TempDir dir;
    const auto whole = wav(dir, "whole.wav", 4, "sine=frequency=440:sample_rate={rate}");
    const auto cut = VelmoraTest::truncatedCopy(whole, dir / "cut.wav", 0.5);
    WaveformCache cache;
    const auto computed = WaveformData::compute(cut, 400);
    EXPECT_FALSE(computed.complete);
    // The caller gets the partial waveform, but since it is not stored the next load computes
    // again and can pick up a file that has become whole.
    const auto shown = cache.load(cut, 400);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->points.size(), 400u);
    EXPECT_FALSE(cache.isCached(cut));
    ASSERT_TRUE(cache.load(whole, 400));
    EXPECT_TRUE(cache.isCached(whole));
}

TEST(WaveformCache, SharesOneComputationAndReusesEnoughPoints) {
    std::atomic<int> runs{0};
    std::promise<void> gate;
    // A shared future, so that more than one run may wait on it; once the gate is open, later runs
    // pass straight through.
    auto opened = gate.get_future().share();
    WaveformCache cache([&](const std::filesystem::path&, int points) {
        ++runs;
        opened.wait();
        WaveformData d;
        d.points.resize(static_cast<std::size_t>(points));
        return WaveformComputation{d, true};
    });
    auto first = std::async(std::launch::async, [&] { return cache.load("/a.wav", 2000); });
    // The second request must find the first one already computing, so wait until the function has
    // been entered.
    while (runs.load() == 0)
        std::this_thread::yield();
    // Asked for more while 2000 are computed: gets the 2000.
    auto second = std::async(std::launch::async, [&] { return cache.load("/a.wav", 16000); });
    // Opening the gate before the second caller has joined would let the first finish alone, and
    // the 16000 would then start a run of its own.
    while (cache.waitingCallers("/a.wav") == 0)
        std::this_thread::yield();
    gate.set_value();
    EXPECT_EQ(first.get()->points.size(), 2000u);
    EXPECT_EQ(second.get()->points.size(), 2000u);
    EXPECT_EQ(runs.load(), 1);
    // A stored 2000 satisfies 2000 again, not 16000.
    EXPECT_EQ(cache.load("/a.wav", 2000)->points.size(), 2000u);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(cache.load("/a.wav", 16000)->points.size(), 16000u);
    EXPECT_EQ(runs.load(), 2);
    // The 16000 points have replaced the 2000 and are handed out whole to a caller asking for
    // fewer.
    EXPECT_EQ(cache.load("/a.wav", 2000)->points.size(), 16000u);
    EXPECT_EQ(runs.load(), 2);
}

TEST(WaveformCache, InvalidationWinsOverARunningComputation) {
    std::atomic<int> runs{0};
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    WaveformCache cache([&](const std::filesystem::path&, int) {
        if (++runs == 1)
            opened.wait();
        WaveformData d;
        d.points.resize(10);
        return WaveformComputation{d, true};
    });
    auto first = std::async(std::launch::async, [&] { return cache.load("/b.wav", 10); });
    while (runs.load() == 0)
        std::this_thread::yield();
    // This has to fall between the start of the run and the opening of the gate; any later, and it
    // could remove a stored result instead of meeting a running one.
    cache.invalidate("/b.wav");
    gate.set_value();
    // Its caller still gets the result; the cache keeps nothing of it.
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(cache.isCached("/b.wav"));
    EXPECT_TRUE(cache.load("/b.wav", 10));
    // The second run shows that nothing was kept of the first. Its own result is stored, so an
    // invalidation does not reach computations started after it.
    EXPECT_EQ(runs.load(), 2);
    EXPECT_TRUE(cache.isCached("/b.wav"));
}
