/*
 * Checks how raw tempo and key measurements become the results the program uses, first with
 * hand-made records and then on whole signals. The record tests feed single values through the
 * static helpers, which fold and snap the tempo, grade confidence and stability, and parse key
 * names. The last two tests run the full analysis on synthetic audio, silence, noise and unusable
 * input, so they also cover how a missing tempo or key is reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"
#include "tests/support/TempoKeyTestSupport.h"

using KestruneCore::AnalysisConfidence;
using KestruneCore::EssentiaAnalyzer;
using KestruneCore::MusicalKey;
using KestruneCore::MusicalMode;
using KestruneCore::TempoStability;

namespace {

// Builds a successful raw result in which whatever the caller doesn't set stays zero, so each test
// varies only the measurement it is about.
EssentiaResult record(double bpm, double confidence = 0, double stddev = 0, double firstBeat = 0,
                      double keyStrength = 0) {
    EssentiaResult r{};
    r.ok = 1;
    r.bpm = bpm;
    r.rhythmConfidence = confidence;
    r.bpmStddev = stddev;
    r.firstBeat = firstBeat;
    r.keyStrength = keyStrength;
    return r;
}

} // namespace

TEST(EssentiaAnalyzer, FoldsTheTempoIntoTheDjRangeWithTheBeatGrid) {
    struct Case {
        double bpm;
        std::vector<double> beats;
        double folded;
        std::vector<double> foldedBeats;
    };
    // Tempi are doubled or halved until they lie in a range that includes 90 and 179.9 but not
    // 180, which becomes 90. Each doubling adds midpoints to the grid and each halving keeps every
    // second beat: 800 is halved three times to 100, so beats 0 to 8 shrink to 0 and 8. Doubling
    // stops after four steps as well: 20 passes through 80 on its way to 160, while 5 uses up its
    // four steps and stays at 80.
    const Case cases[] = {
        {64.0, {0.0, 1.0, 2.0}, 128.0, {0.0, 0.5, 1.0, 1.5, 2.0}},
        {200.0, {0.0, 0.3, 0.6, 0.9}, 100.0, {0.0, 0.6}},
        {180.0, {0.0, 1.0, 2.0}, 90.0, {0.0, 2.0}},
        {90.0, {0.0, 1.0}, 90.0, {0.0, 1.0}},
        {179.9, {0.0, 1.0}, 179.9, {0.0, 1.0}},
        {20.0, {0.0, 3.0}, 160.0, {0.0, 0.375, 0.75, 1.125, 1.5, 1.875, 2.25, 2.625, 3.0}},
        {5.0, {}, 80.0, {}},
        {800.0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 100.0, {0, 8}},
        {6000.0, {0, 1, 2}, 375.0, {0}}, // at most four halvings
        {45.0, {7.0}, 90.0, {7.0}},      // a single beat has no midpoint
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpm);
        const auto [tempo, beats] = EssentiaAnalyzer::normalizeTempo(c.bpm, c.beats);
        EXPECT_DOUBLE_EQ(tempo, c.folded);
        EXPECT_EQ(beats, c.foldedBeats);
    }
    // A grid of n beats grows to 2n - 1, since nothing is added after the last one. The midpoint
    // follows the actual gap, so the uneven step from 2.0 to 4.0 gets 3.0.
    EXPECT_EQ(EssentiaAnalyzer::insertMidpoints({}), std::vector<double>{});
    EXPECT_EQ(EssentiaAnalyzer::insertMidpoints({1.0, 2.0, 4.0}),
              (std::vector<double>{1.0, 1.5, 2.0, 3.0, 4.0}));
}

TEST(EssentiaAnalyzer, SnapsNearIntegerTempi) {
    // A tempo within 0.35 of a whole number moves onto it: 127.65 becomes 128, while 127.64 is
    // 0.36 away and stays. Folding applies too, so 63.9 ends at 128 and not at its plain double of
    // 127.8, and 255 ends at 127.5, too far from either neighbour to snap.
    const std::pair<double, double> cases[] = {{127.8, 128.0},   {127.7, 128.0},   {127.5, 127.5},
                                               {127.65, 128.0},  {127.64, 127.64}, {127.35, 127.0},
                                               {127.36, 127.36}, {63.9, 128.0},    {255.0, 127.5}};
    for (auto [raw, want] : cases) {
        SCOPED_TRACE(raw);
        const auto r = EssentiaAnalyzer::makeBPMResult(record(raw), {});
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->bpm, want, 1e-9);
    }
    // A tempo of zero or below yields no result at all, not a result holding 0.
    EXPECT_FALSE(EssentiaAnalyzer::makeBPMResult(record(0.0), {}));
    EXPECT_FALSE(EssentiaAnalyzer::makeBPMResult(record(-120.0), {}));
}

TEST(EssentiaAnalyzer, ClassifiesConfidenceAndStability) {
    // Each lower bound belongs to the better grade: 3.0 is already high and 1.5 already medium.
    const std::pair<double, AnalysisConfidence> confidence[] = {
        {5.32, AnalysisConfidence::high},   {3.0, AnalysisConfidence::high},
        {2.99, AnalysisConfidence::medium}, {1.5, AnalysisConfidence::medium},
        {1.49, AnalysisConfidence::low},    {0.0, AnalysisConfidence::low}};
    for (auto [r, want] : confidence)
        EXPECT_EQ(EssentiaAnalyzer::makeBPMResult(record(120, r), {})->confidence, want) << r;

    const std::pair<double, TempoStability> stability[] = {
        {0.0, TempoStability::stable},    {1.49, TempoStability::stable},  {1.5, TempoStability::variable},
        {3.99, TempoStability::variable}, {4.0, TempoStability::shifting}, {30.0, TempoStability::shifting}};
    for (auto [s, want] : stability) {
        // The tempo of 60 is doubled to 120 here, yet the spread is graded as given: 1.49 stays
        // stable, although its double, 2.98, would count as variable.
        const auto r = EssentiaAnalyzer::makeBPMResult(record(60, 0, s), {});
        EXPECT_EQ(r->stability, want) << s;
        EXPECT_EQ(r->stddev, s); // the raw spread, not rescaled by the folding
    }

    const std::pair<double, AnalysisConfidence> strength[] = {
        {0.9, AnalysisConfidence::high},    {0.7, AnalysisConfidence::high},
        {0.69, AnalysisConfidence::medium}, {0.5, AnalysisConfidence::medium},
        {0.49, AnalysisConfidence::low},    {-0.2, AnalysisConfidence::low}};
    for (auto [k, want] : strength) {
        // The key result doesn't depend on the tempo, so a record with 0 BPM still gives one. A
        // negative strength is graded low and passed on unclamped.
        const auto r = EssentiaAnalyzer::makeKeyResult(record(0, 0, 0, 0, k), "C", "major");
        EXPECT_EQ(r->confidence, want) << k;
        EXPECT_EQ(r->correlation, k);
    }
}

TEST(EssentiaAnalyzer, TempoResultFields) {
    // No beats at all: first beat from the record (or 0), empty grid, a tempo all the same.
    auto r = EssentiaAnalyzer::makeBPMResult(record(120.2, 4.0, 0.0, 2.5), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bpm, 120.0);
    EXPECT_EQ(r->firstBeatSeconds, 2.5);
    EXPECT_TRUE(r->beats.empty());
    EXPECT_TRUE(r->perWindowBPM.empty());
    EXPECT_EQ(r->windowSeconds, 0.0);
    EXPECT_EQ(r->windowHopSeconds, 0.0);
    // A negative first beat is raised to 0, so the anchor never lies before the start of the
    // track.
    EXPECT_EQ(EssentiaAnalyzer::makeBPMResult(record(120, 0, 0, -1.0), {})->firstBeatSeconds, 0.0);

    // With beats the first folded beat is the anchor.
    const std::vector<double> beats = {0.5, 1.5, 2.5};
    // Folding 60 to 120 adds the midpoints 1.0 and 2.0 but leaves the first beat at 0.5, so the
    // anchor still matches the grid.
    r = EssentiaAnalyzer::makeBPMResult(record(60.0, 2.0, 0.0, 0.5), beats);
    EXPECT_EQ(r->bpm, 120.0);
    EXPECT_EQ(r->beats, (std::vector<double>{0.5, 1.0, 1.5, 2.0, 2.5}));
    EXPECT_EQ(r->firstBeatSeconds, 0.5);
    EXPECT_EQ(r->stability, TempoStability::stable);
}

TEST(EssentiaAnalyzer, PitchClassTable) {
    const std::pair<const char*, int> names[] = {
        {"C", 0},   {"C#", 1},  {"Db", 1},  {"DB", 1}, {"db", 1}, {"D", 2},  {"D#", 3}, {"Eb", 3},
        {"E", 4},   {"F", 5},   {"F#", 6},  {"Gb", 6}, {"G", 7},  {"G#", 8}, {"Ab", 8}, {"A", 9},
        {"A#", 10}, {"Bb", 10}, {"bb", 10}, {"B", 11}, {"c", 0},  {"f#", 6}};
    // Letter case is ignored, also for the flat sign: "DB" is D flat, and "bb" is B flat because
    // its first letter is the note and its second the accidental.
    for (auto [name, pc] : names)
        EXPECT_EQ(EssentiaAnalyzer::pitchClass(name), pc) << name;
    // Only the spellings in the table are accepted. E#, Cb, Fb and B# are refused although they
    // name real pitches, and spaces are not trimmed.
    for (const char* bad : {"E#", "Cb", "", "H", "C ", " C", "Fb", "B#", "C##", "Do"})
        EXPECT_FALSE(EssentiaAnalyzer::pitchClass(bad)) << bad;
}

TEST(EssentiaAnalyzer, KeyResultFromNames) {
    auto k = EssentiaAnalyzer::makeKeyResult(record(0, 0, 0, 0, 0.8), "Bb", "minor");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key, MusicalKey(10, MusicalMode::minor));
    EXPECT_EQ(k->confidence, AnalysisConfidence::high);
    EXPECT_FALSE(k->secondBest);
    EXPECT_EQ(k->secondBestCorrelation, 0.0);
    EXPECT_EQ(k->tuningCents, 0.0);

    // The mode is minor when the scale name starts with "min" in either case; other names, even an
    // empty one or "dorian", fall back to major.
    for (const char* scale : {"Major", "", "major", "dorian"})
        EXPECT_EQ(EssentiaAnalyzer::makeKeyResult(record(0), "D", scale)->key.mode(), MusicalMode::major)
            << scale;
    for (const char* scale : {"MINOR", "min", "minor-harmonic"})
        EXPECT_EQ(EssentiaAnalyzer::makeKeyResult(record(0), "D", scale)->key.mode(), MusicalMode::minor)
            << scale;
    // An unknown tonic has no such fallback: there is no key result, however strong the
    // measurement.
    EXPECT_FALSE(EssentiaAnalyzer::makeKeyResult(record(0, 0, 0, 0, 0.9), "E#", "major"));
    EXPECT_FALSE(EssentiaAnalyzer::makeKeyResult(record(0, 0, 0, 0, 0.9), "", ""));
}

TEST(EssentiaAnalyzer, AnalysesAMixOfDrumsAndChord) {
    // 64 BPM drums: the tracker may report 64 or 128; either folds to 128 with a full grid.
    const auto audio =
        VelmoraTest::mix(VelmoraTest::drumLoop(128.0, 25.0), VelmoraTest::sustainedTriad(7, true, 25.0));
    KestruneCore::AudioDecoder::DecodedFile file;
    file.samples = audio;
    file.sampleRate = 44100;
    file.channels = 1;
    file.nativeSampleRate = 44100;
    const EssentiaAnalyzer analyzer;
    const auto a = analyzer.analyze(file);
    ASSERT_TRUE(a.bpm);
    EXPECT_EQ(a.bpm->bpm, 128.0);
    EXPECT_EQ(a.bpm->confidence, AnalysisConfidence::high);
    EXPECT_EQ(a.bpm->stability, TempoStability::stable);
    // At 128 BPM, 25 seconds hold about 53 beats, while an undoubled 64 BPM grid would have only
    // about 27 and fail here.
    ASSERT_GT(a.bpm->beats.size(), 40u);
    EXPECT_EQ(a.bpm->firstBeatSeconds, a.bpm->beats.front());
    for (double b : a.bpm->beats) {
        // Each beat is compared with the nearest multiple of 60 / 128 = 0.46875 s counted from
        // time zero. This checks the phase of the grid as well as its spacing, and a missed beat
        // doesn't shift the ones after it.
        const double k = std::round(b / (60.0 / 128.0));
        EXPECT_NEAR(b, k * 60.0 / 128.0, 0.03);
    }
    ASSERT_TRUE(a.key);
    EXPECT_EQ(a.key->key, MusicalKey(7, MusicalMode::minor));
    EXPECT_EQ(a.key->key.camelot(), "6A");
    // Passing the bare samples with their rate must give the same analysis as the decoded file.
    EXPECT_EQ(analyzer.analyze(std::span<const float>(audio), 44100.0), a);
}

TEST(EssentiaAnalyzer, SilenceNoiseAndNothing) {
    const EssentiaAnalyzer analyzer;
    EXPECT_EQ(analyzer.analyze(KestruneCore::AudioDecoder::DecodedFile{}), EssentiaAnalyzer::Analysis{});
    // Silence and noise are analysed and hold no steady beat: no tempo, and no key in silence.
    const std::vector<float> silence(6 * 44100, 0.0f);
    // Comparing with an otherwise default analysis proves that silence sets the flag and leaves
    // both tempo and key empty. The empty file above must not even set the flag, which tells
    // "analysed, no beat found" from "nothing analysed".
    EssentiaAnalyzer::Analysis beatless;
    beatless.noSteadyBeat = true;
    EXPECT_EQ(analyzer.analyze(silence, 44100.0), beatless);
    const auto noise = analyzer.analyze(VelmoraTest::whiteNoise(45.0, 21), 44100.0);
    EXPECT_TRUE(noise.noSteadyBeat);
    EXPECT_FALSE(noise.bpm);

    // A bad rate is refused by the bridge: nothing, not even a finding about the beat.
    EXPECT_EQ(analyzer.analyze(VelmoraTest::clickTrack(120, 5), 0.0), EssentiaAnalyzer::Analysis{});
}
