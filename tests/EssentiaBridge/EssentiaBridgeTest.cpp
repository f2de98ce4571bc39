/*
 * Runs the analysis call on made-up audio, such as clicks mixed with a held chord, silence, noise
 * and damaged samples, and checks both the returned record and the buffers the caller passes in. A
 * helper fills those buffers with known marks before each call, so a test can tell what was
 * written from what was left alone. The main signal is built once and shared read-only by the
 * tests. Tempo and key are checked against the values the signal was made from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "EssentiaBridge/EssentiaBridge.h"
#include "tests/support/TempoKeyTestSupport.h"

namespace {

// Keeps one call's record together with the buffers it filled, so results can be stored and
// compared later. The count starts at -1, which tells a count that was never written from a
// written zero.
struct Call {
    EssentiaResult result{};
    char key[8];
    char scale[8];
    std::vector<double> beats;
    int32_t written = -1;
};

Call analyze(const std::vector<float>& audio, int32_t capacity = 8192, double rate = 44100.0) {
    Call c;
    // Filled without a terminator, so the later string comparisons rely on the call writing one.
    std::memset(c.key, 'x', sizeof c.key);
    std::memset(c.scale, 'x', sizeof c.scale);
    // The call is told only the capacity, so the extra last slot must still hold -1 afterwards. A
    // negative capacity is sized as zero, which still leaves that one slot.
    c.beats.assign(static_cast<std::size_t>(std::max(capacity, 0)) + 1, -1.0); // one sentinel past the end
    c.result = essentia_bridge_analyze(audio.data(), static_cast<int32_t>(audio.size()), c.key, sizeof c.key,
                                       c.scale, sizeof c.scale, c.beats.data(), capacity, rate, &c.written);
    return c;
}

// A function-local static is built on first use, and the language makes that safe across threads.
// Callers get a const reference and must copy it before changing samples.
const std::vector<float>& song() {
    static const auto audio = VelmoraTest::mix(VelmoraTest::clickTrack(128.0, 20.0, 0.2),
                                               VelmoraTest::sustainedTriad(9, true, 20.0));
    return audio;
}

} // namespace

TEST(EssentiaBridge, RejectedInputGivesTheClearedRecord) {
    const std::vector<float> audio(44100, 0.1f);
    struct Case {
        const float* samples;
        int32_t count;
        double rate;
    };
    // Each case spoils a single argument and keeps the rest valid: null samples, a zero or
    // negative count, a zero or negative rate.
    for (const Case c :
         {Case{nullptr, 44100, 44100.0}, Case{audio.data(), 0, 44100.0}, Case{audio.data(), -5, 44100.0},
          Case{audio.data(), 44100, 0.0}, Case{audio.data(), 44100, -44100.0}}) {
        char key[4] = "abc", scale[4] = "abc";
        double beats[2] = {7, 7};
        int32_t written = 99;
        const auto r =
            essentia_bridge_analyze(c.samples, c.count, key, 4, scale, 4, beats, 2, c.rate, &written);
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.bpm, 0.0);
        EXPECT_EQ(r.rhythmConfidence, 0.0);
        EXPECT_EQ(r.bpmStddev, 0.0);
        EXPECT_EQ(r.beatCount, 0);
        EXPECT_EQ(r.firstBeat, 0.0);
        EXPECT_EQ(r.keyStrength, 0.0);
        EXPECT_EQ(key[0], '\0');
        EXPECT_EQ(scale[0], '\0');
        EXPECT_EQ(written, 0);
        // The beat buffer is not cleared on rejection, so a caller must go by the written count
        // and not by the contents.
        EXPECT_EQ(beats[0], 7.0); // untouched
    }
}

TEST(EssentiaBridge, AnalysesTempoBeatsAndKey) {
    const auto c = analyze(song());
    ASSERT_EQ(c.result.ok, 1);
    // Half the tempo is accepted as well, since a tracker may follow every second click; the
    // tolerance is halved with it.
    EXPECT_TRUE(std::abs(c.result.bpm - 128.0) < 0.6 || std::abs(c.result.bpm - 64.0) < 0.3) << c.result.bpm;
    EXPECT_GE(c.result.rhythmConfidence, 3.0);
    EXPECT_EQ(c.result.steadyBeat, 1);
    EXPECT_GT(c.result.beatSalience, 3.5);
    EXPECT_GT(c.result.beatPeriodicity, 0.5);
    EXPECT_STREQ(c.key, "A");
    EXPECT_STREQ(c.scale, "minor");
    EXPECT_GT(c.result.keyStrength, 0.5);
    // Fatal, because the code below reads the first beat and divides by the number of intervals.
    ASSERT_GT(c.result.beatCount, 10);
    ASSERT_EQ(c.written, c.result.beatCount);
    EXPECT_EQ(c.result.firstBeat, c.beats[0]);

    // The spread is the population deviation of the tempi between consecutive beats.
    std::vector<double> tempi;
    for (int i = 1; i < c.written; ++i) {
        // Intervals are taken between float values and turned into tempi in double: 0.46875 s
        // gives 128. An interval that is not positive is skipped, as it would give an infinite or
        // negative tempo.
        const float d = static_cast<float>(c.beats[i]) - static_cast<float>(c.beats[i - 1]);
        if (d > 0)
            tempi.push_back(60.0 / d);
    }
    double mean = 0, ss = 0;
    for (double t : tempi)
        mean += t / tempi.size();
    for (double t : tempi)
        ss += (t - mean) * (t - mean);
    // Divides by the number of tempi, not by one less, as a population deviation does.
    EXPECT_NEAR(c.result.bpmStddev, std::sqrt(ss / tempi.size()), 1e-6);
    EXPECT_LT(c.result.bpmStddev, 1.5); // a metronome is steady
}

TEST(EssentiaBridge, SmallBuffersTruncateButTheCountStaysWhole) {
    const auto whole = analyze(song());
    const auto few = analyze(song(), 4);
    EXPECT_EQ(few.written, 4);
    // The record counts the beats found and the output argument counts the beats copied, so a
    // caller sees truncation by comparing the two.
    EXPECT_EQ(few.result.beatCount, whole.result.beatCount);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(few.beats[i], whole.beats[i]);
    EXPECT_EQ(few.beats[4], -1.0);

    // Capacity 0 writes nothing; null outputs are allowed everywhere.
    const auto none = analyze(song(), 0);
    EXPECT_EQ(none.written, 0);
    EXPECT_EQ(none.beats[0], -1.0);
    // The sizes stay non-zero here, so the null pointers alone must stop the writes.
    const auto bare = essentia_bridge_analyze(song().data(), static_cast<int32_t>(song().size()), nullptr, 8,
                                              nullptr, 8, nullptr, 100, 44100.0, nullptr);
    EXPECT_EQ(bare.ok, 1);
    EXPECT_EQ(bare.beatCount, whole.result.beatCount);

    // Names are cut to size - 1 characters and always terminated.
    char key[2] = {'x', 'x'}, scale[3] = {'x', 'x', 'x'};
    // Two bytes hold just "A" and its terminator; three bytes cut "minor" to "mi".
    essentia_bridge_analyze(song().data(), static_cast<int32_t>(song().size()), key, 2, scale, 3, nullptr, 0,
                            44100.0, nullptr);
    EXPECT_STREQ(key, "A");
    EXPECT_STREQ(scale, "mi");
}

TEST(EssentiaBridge, SilenceAndNoiseAreAnalysedWithoutAUsableResult) {
    const auto silent = analyze(std::vector<float>(8 * 44100, 0.0f));
    // A result of 1 means the input was accepted and analysed, not that a tempo or key was found;
    // callers must look at the other fields for that.
    EXPECT_EQ(silent.result.ok, 1);
    EXPECT_EQ(silent.result.bpm, 0.0);
    EXPECT_EQ(silent.result.beatCount, 0);
    EXPECT_EQ(silent.written, 0);
    EXPECT_EQ(silent.result.firstBeat, 0.0);
    EXPECT_STREQ(silent.key, "");

    EXPECT_EQ(silent.result.steadyBeat, 0);

    // The trackers follow noise somewhere, but it holds no steady beat: no tempo and no beats.
    const auto noise = analyze(VelmoraTest::whiteNoise(45.0, 5));
    EXPECT_EQ(noise.result.ok, 1);
    // The limits leave a gap to the rhythmic signal: confidence is below 1.5 here against at least
    // 3.0 there, and periodicity below 0.25 against above 0.5.
    EXPECT_LT(noise.result.rhythmConfidence, 1.5);
    EXPECT_EQ(noise.result.steadyBeat, 0);
    EXPECT_EQ(noise.result.bpm, 0.0);
    EXPECT_EQ(noise.result.beatCount, 0);
    EXPECT_EQ(noise.written, 0);
    EXPECT_LT(noise.result.beatPeriodicity, 0.25);

    // Ten samples last about 0.2 ms, far less than one beat, and still count as analysed.
    const auto tiny = analyze(std::vector<float>(10, 0.2f));
    EXPECT_EQ(tiny.result.ok, 1);
    EXPECT_EQ(tiny.result.beatCount, 0);
}

TEST(EssentiaBridge, DamagedSamplesAreAnalysedSafely) {
    // Plain auto makes a copy, so the shared signal stays intact for the other tests.
    auto audio = song();
    // The start and step make i / 997 grow by one each round, so the three kinds take turns: 1000
    // gives infinity, 1997 gives 1e30 and 2994 gives NaN. 1e30 is finite, but its square overflows
    // a float.
    for (std::size_t i = 1000; i < audio.size(); i += 997)
        audio[i] = (i / 997) % 3 == 0   ? std::numeric_limits<float>::quiet_NaN()
                   : (i / 997) % 3 == 1 ? std::numeric_limits<float>::infinity()
                                        : 1e30f;
    const auto c = analyze(audio);
    EXPECT_EQ(c.result.ok, 1);
    EXPECT_TRUE(std::isfinite(c.result.bpm));
    EXPECT_TRUE(std::isfinite(c.result.rhythmConfidence));
    EXPECT_TRUE(std::isfinite(c.result.bpmStddev));
    EXPECT_TRUE(std::isfinite(c.result.keyStrength));
    for (int i = 0; i < c.written; ++i)
        ASSERT_TRUE(std::isfinite(c.beats[i]));

    const std::vector<float> allNaN(5 * 44100, std::numeric_limits<float>::quiet_NaN());
    const auto nan = analyze(allNaN);
    EXPECT_EQ(nan.result.ok, 1);
    EXPECT_EQ(nan.result.beatCount, 0);
    EXPECT_STREQ(nan.key, "");
}

TEST(EssentiaBridge, ParallelAnalysesMatchSerialOnes) {
    // Both references are computed before any thread starts, so they show what each signal gives
    // when analysed alone.
    const auto reference = analyze(song());
    const auto otherAudio =
        VelmoraTest::mix(VelmoraTest::clickTrack(100.0, 12.0), VelmoraTest::sustainedTriad(4, false, 12.0));
    const auto otherReference = analyze(otherAudio);
    // Sized in advance so that each thread writes only its own element and the vector never
    // reallocates under them.
    std::vector<Call> results(4);
    {
        // The threads join when this scope ends, so the results are complete before they are read.
        std::vector<std::jthread> threads;
        // The index is captured by value because the loop goes on changing it. Odd threads take
        // the other signal, so results that crossed between runs would show.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] { results[i] = analyze(i % 2 ? otherAudio : song()); });
    }
    for (int i = 0; i < 4; ++i) {
        const auto& want = i % 2 ? otherReference : reference;
        // Compared exactly, with no tolerance: a parallel run must repeat the serial one to the
        // last bit. The beat vectors include their unwritten slots, so those must match as well.
        EXPECT_EQ(results[i].result.bpm, want.result.bpm);
        EXPECT_EQ(results[i].result.beatCount, want.result.beatCount);
        EXPECT_EQ(results[i].beats, want.beats);
        EXPECT_STREQ(results[i].key, want.key);
        EXPECT_EQ(results[i].result.keyStrength, want.result.keyStrength);
    }
}
