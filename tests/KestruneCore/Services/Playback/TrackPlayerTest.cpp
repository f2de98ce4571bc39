/*
 * Tests a track player by rendering its output to memory and comparing the samples with exact
 * expectations. Generated audio files become Track values, a Rig feeds them to a player whose
 * output advances only when told to, and the recorded samples are checked either directly or as
 * click positions. Tests of the metronome play silent files, so what sounds in the recording is a
 * click and its frame number can be checked exactly. The usual order is load, seek, play, then
 * render; loading again resets the tempo and stops playback, so overrides come after it. Generated
 * files are shared between tests through a cache, except where a test makes its own.
 */
#include "KestruneCore/Services/Analysis/AudioDecoder.h"
#include "KestruneCore/Services/Playback/ClickSound.h"
#include "KestruneCore/Services/Playback/NullAudioOutput.h"
#include "KestruneCore/Services/Playback/TrackPlayer.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

using namespace KestruneCore;
using VelmoraTest::AudioSpec;
using VelmoraTest::makeAudio;
using VelmoraTest::TempDir;

namespace {

// Silent and sine files, made once for the whole program.
struct Files {
    TempDir dir;
    std::map<std::string, std::filesystem::path> made;

    // The name alone is the key: a second call with the same name and a different spec returns the
    // first file. Whatever varies between callers therefore has to show in the name.
    std::filesystem::path get(const std::string& name, const AudioSpec& audio) {
        auto it = made.find(name);
        if (it != made.end())
            return it->second;
        // The right side of the assignment is evaluated first, so if makeAudio throws, no empty
        // path stays behind in the map.
        return made[name] = makeAudio(dir / name, audio);
    }
};

Files& files() {
    // Built on the first call and kept until the program exits, so a path handed out in one test
    // is still valid in later ones.
    static Files f;
    return f;
}

// Length and rate are both part of the file name, so each combination gets its own cached file.
// Uncompressed 16-bit samples keep silence at exactly 0, which onsets() depends on.
std::filesystem::path silence(double seconds, int rate = 44100) {
    AudioSpec audio;
    audio.seconds = seconds;
    audio.sampleRate = rate;
    audio.channels = 1;
    audio.signal = "anullsrc=r={rate}:cl=mono";
    audio.outputArgs = "-c:a pcm_s16le";
    return files().get("silence-" + std::to_string(seconds) + "-" + std::to_string(rate) + ".wav", audio);
}

// The args are not part of the cached name, so calls that share an extension and channel count
// must pass the same args. At 44100 Hz the 441 Hz tone repeats every 100 frames.
std::filesystem::path sine(const std::string& extension, const std::string& args, int channels = 2) {
    AudioSpec audio;
    audio.seconds = 3.0;
    audio.channels = channels;
    audio.signal = "sine=frequency=441:sample_rate={rate}";
    audio.outputArgs = args;
    return files().get("sine-" + std::to_string(channels) + "." + extension, audio);
}

Track trackAt(const std::filesystem::path& file) {
    Track t;
    t.fingerprint.absolutePath = file.string();
    return t;
}

// A player on an output that renders only when asked, recording what it renders.
struct Rig {
    explicit Rig(int rate = 44100) {
        auto out = std::make_unique<NullAudioOutput>(rate, true);
        // The raw pointer is taken before ownership moves into the player; it stays usable only as
        // long as engine holds that output.
        output = out.get();
        engine = std::make_unique<TrackPlayer>(std::move(out));
    }
    // The left channel of everything rendered so far.
    std::vector<float> left() const {
        std::vector<float> l;
        const auto& r = output->recorded();
        // Samples are interleaved in pairs, so a step of two stays on the left channel.
        for (std::size_t i = 0; i < r.size(); i += 2)
            l.push_back(r[i]);
        return l;
    }
    // Rounding keeps a product such as 0.6 × 44100 from losing a frame to floating-point error.
    // The refresh afterwards lets the player notice what the render did, such as reaching the end
    // of the file; tests that call output->render directly go without it.
    void render(double seconds) {
        output->render(static_cast<std::int64_t>(std::llround(seconds * output->sampleRate())));
        engine->refresh();
    }
    NullAudioOutput* output;
    std::unique_ptr<TrackPlayer> engine;
};

// Frames count from the start of the recording at the output rate, not from the start of the
// track.
struct Onset {
    std::int64_t frame;
    bool down;
};

// Click starts in a render over a silent track: a click's first sample is exactly 0 and its
// second is not; between clicks everything is 0.
std::vector<Onset> onsets(const std::vector<float>& x) {
    std::vector<Onset> out;
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        // An onset needs a zero sample, a nonzero one after it, and either the start of the buffer
        // or another zero before it. The last condition rejects a waveform that merely touches 0
        // in mid-click.
        if (x[i] != 0.0f || x[i + 1] == 0.0f || (i > 0 && x[i - 1] != 0.0f))
            continue;
        float peak = 0;
        // Sixty samples span about two periods of the 1500 Hz downbeat at 44100 Hz, so its peak is
        // inside the window. That peak is about 0.93, above the 0.8 that separates downbeats from
        // other clicks.
        for (std::size_t j = i; j < std::min(x.size(), i + 60); ++j)
            peak = std::max(peak, std::fabs(x[j]));
        out.push_back({static_cast<std::int64_t>(i), peak > 0.8f});
        // Skip the rest of this click.
        while (i + 1 < x.size() && !(x[i] == 0.0f && x[i + 1] == 0.0f))
            ++i;
    }
    return out;
}

// The size check returns from this helper on a mismatch, which keeps the indexing below in range;
// the calling test still runs on.
void expectOnsets(const std::vector<Onset>& got, const std::vector<Onset>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].frame, expected[i].frame) << "click " << i;
        EXPECT_EQ(got[i].down, expected[i].down) << "click " << i;
    }
}

} // namespace

TEST(ClickSound, MatchesTheWorkedWaveformAt44100) {
    const auto down = ClickSound::downbeatClick(44100);
    ASSERT_EQ(down.size(), 1543u);
    EXPECT_EQ(down[0], 0.0f);
    // The comparison is exact, so the order of operations matters: sine and decay are multiplied
    // in double, narrowed to float, then scaled by 0.95f. Sample 7 lies near the first crest, at
    // about 0.93.
    const double v = std::sin(2 * M_PI * 1500 * 7 / 44100.0) * std::exp(-4.0 * 7 / 1543);
    EXPECT_EQ(down[7], 0.95f * static_cast<float>(v));
    // The decay at the last sample is exp(-4 × 1542 / 1543), about 0.018, so the bound holds
    // whatever the sine's phase is there.
    EXPECT_LT(std::fabs(down.back()), 0.02f * 0.95f);
    // A 120 BPM bar: 88200 frames, beats 22050 apart, the downbeat first.
    const auto bar = ClickSound::bar(0.5, 44100);
    ASSERT_EQ(bar.size(), 88200u);
    EXPECT_EQ(onsets(bar).size(), 4u);
    EXPECT_TRUE(onsets(bar)[0].down);
    EXPECT_EQ(onsets(bar)[1].frame, 22050);
    EXPECT_FALSE(onsets(bar)[1].down);
    // At 20 million BPM a beat lasts 3 microseconds, about 0.13 of a frame, so there is no bar to
    // build and the result is empty.
    EXPECT_TRUE(ClickSound::bar(60.0 / 20e6, 44100).empty());
}

// Times are seconds in the track, while the expected frames count from the moment play starts, at
// outputRate.
struct BarCase {
    const char* name;
    double bpm;
    double beatOne;
    double seekTo;
    double renderSeconds;
    int outputRate;
    std::vector<Onset> expected;
};

class BarLoop : public testing::TestWithParam<BarCase> {};

TEST_P(BarLoop, ClicksLandOnTheBarGrid) {
    const BarCase& c = GetParam();
    Rig rig(c.outputRate);
    Track t = trackAt(silence(c.renderSeconds + 2));
    rig.engine->load(t);
    ASSERT_TRUE(rig.engine->loadedTrack());
    EXPECT_FALSE(rig.engine->metronomeUsesDetectedBeats());
    rig.engine->seek(c.seekTo);
    rig.engine->setMetronomeEnabled(true);
    // This has to follow load, which would put the track's own tempo back.
    rig.engine->overrideTempo(c.bpm, c.beatOne);
    rig.engine->play();
    ASSERT_TRUE(rig.engine->isPlaying());
    rig.render(c.renderSeconds);
    expectOnsets(onsets(rig.left()), c.expected);
}

// In AtOnce the second click comes 22050 frames after the first, not the 22028 left until 1.0 s,
// because the beats are spaced from where the bar started. The slow cases expect the second beat
// at 60 × 8000 = 480000; the low rate makes 61 seconds 488000 frames instead of 2690100.
INSTANTIATE_TEST_SUITE_P(
    TrackPlayer, BarLoop,
    testing::Values(
        // 120 BPM from beat one at 0.5 s, playhead at 0: the downbeat 0.5 s later, beats 0.5 s apart.
        BarCase{"HalfSecond",
                120,
                0.5,
                0.0,
                2.7,
                44100,
                {{22050, true}, {44100, false}, {66150, false}, {88200, false}, {110250, true}}},
        // From 3.0 s the next bar line is 0.5 + 2 × 2.0 = 4.5 s: 1.5 s later.
        BarCase{"NextBarLine", 120, 0.5, 3.0, 2.0, 44100, {{66150, true}}},
        // Within a millisecond after beat one: at once.
        BarCase{"AtOnce", 120, 0.5, 0.5005, 0.6, 44100, {{0, true}, {22050, false}}},
        // A negative beat one anchors the bars at 0: from 0.1 s the next bar line is 2.0 s.
        BarCase{"NegativeBeatOne", 120, -1.0, 0.1, 2.0, 44100, {{83790, true}}},
        // 1 BPM or less: one beat a minute.
        BarCase{"SlowestTempo", 0.0, 0.0, 0.0, 61, 8000, {{0, true}, {480000, false}}},
        BarCase{"NegativeTempo", -40.0, 0.0, 0.0, 61, 8000, {{0, true}, {480000, false}}}),
    [](const testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

// The beats are seconds in the track; the expected frames are relative to seekTo at 44100 Hz.
struct TickCase {
    const char* name;
    std::vector<double> beats;
    double seekTo;
    double renderSeconds;
    std::vector<Onset> expected;
};

class BeatTicks : public testing::TestWithParam<TickCase> {};

// No tempo override here, since that would switch the metronome from the stored beats to the bar
// loop.
TEST_P(BeatTicks, ClicksLandOnTheStoredBeats) {
    const TickCase& c = GetParam();
    Rig rig;
    Track t = trackAt(silence(12));
    t.beats = c.beats;
    rig.engine->load(t);
    EXPECT_TRUE(rig.engine->metronomeUsesDetectedBeats());
    rig.engine->seek(c.seekTo);
    rig.engine->setMetronomeEnabled(true);
    rig.engine->play();
    rig.render(c.renderSeconds);
    expectOnsets(onsets(rig.left()), c.expected);
}

// Skipped beats still count towards the index: in TooCloseOrBehind the click at 0.5 s is index 1,
// so it is no downbeat. In IndexEightIsADownbeat, beat 8 at 4.5 s is 0.1 s after the playhead,
// hence frame 4410, and beat 9 at 5.0 s gives 26460.
INSTANTIATE_TEST_SUITE_P(
    TrackPlayer, BeatTicks,
    testing::Values(TickCase{"EveryBeat",
                             {0.5, 1.0, 1.5, 2.0, 2.5},
                             0.0,
                             2.7,
                             {{22050, true}, {44100, false}, {66150, false}, {88200, false}, {110250, true}}},
                    // A beat less than 20 ms ahead gets no click; one behind the playhead neither.
                    TickCase{"TooCloseOrBehind", {0.01, 0.5}, 0.0, 0.6, {{22050, false}}},
                    TickCase{"Behind", {0.5, 1.0}, 0.6, 0.5, {{17640, false}}},
                    // The downbeats are the list's indices 0, 4, 8 ... wherever the playhead is.
                    TickCase{"IndexEightIsADownbeat",
                             {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0},
                             4.4,
                             0.65,
                             {{4410, true}, {26460, false}}},
                    // Beats at fractional frames round to the nearest output frame.
                    TickCase{"FractionalFrame", {0.10001}, 0.0, 0.2, {{4410, true}}}),
    [](const testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// Beats 0.05 s apart are 400 frames apart at 8000 Hz. The 3000 beats end at 150 s and the render
// runs to 152 s, so the cap, not the render length, ends the clicks: the last is beat 2048, at
// frame 819200 or 102.4 s.
TEST(TrackPlayer, SchedulesAtMost2048Clicks) {
    Rig rig(8000);
    Track t = trackAt(silence(160, 8000));
    for (int i = 1; i <= 3000; ++i)
        t.beats.push_back(i * 0.05);
    rig.engine->load(t);
    rig.engine->setMetronomeEnabled(true);
    rig.engine->play();
    rig.render(152);
    const auto got = onsets(rig.left());
    ASSERT_EQ(got.size(), 2048u);
    EXPECT_EQ(got.back().frame, 2048 * 400);
}

TEST(TrackPlayer, MetronomeFollowsItsSwitchAndTempo) {
    Rig rig;
    Track t = trackAt(silence(6));
    t.bpm = 100;
    t.beatOneSeconds = 0.25;
    t.beats = {0.5, 1.0};
    rig.engine->load(t);
    EXPECT_EQ(rig.engine->metronomeBPM(), 100);
    EXPECT_EQ(rig.engine->beatOneOffsetSeconds(), 0.25);
    // Enabled while stopped: nothing until play.
    rig.engine->setMetronomeEnabled(true);
    // Rendered while stopped, so these 4410 frames must add no click to the count taken below.
    rig.output->render(4410);
    rig.engine->play();
    // Playback reaches 0.6 s, past the beat at 0.5 s and short of the one at 1.0 s, which gives
    // exactly one click.
    rig.render(0.6);
    ASSERT_EQ(onsets(rig.left()).size(), 1u);
    // Disabled while playing: silent at once.
    rig.engine->setMetronomeEnabled(false);
    // Drops the earlier click from the recording. The next render covers 0.6 s to 1.2 s, so the
    // beat at 1.0 s would show up if the switch had no effect.
    rig.output->clearRecording();
    rig.render(0.6);
    EXPECT_TRUE(onsets(rig.left()).empty());
    // A tapped tempo switches to the bar loop until the next load.
    rig.engine->overrideTempo(120, 0);
    EXPECT_FALSE(rig.engine->metronomeUsesDetectedBeats());
    EXPECT_EQ(rig.engine->metronomeBPM(), 120);
    rig.engine->load(t);
    EXPECT_TRUE(rig.engine->metronomeUsesDetectedBeats());
    EXPECT_EQ(rig.engine->metronomeBPM(), 100);
    EXPECT_FALSE(rig.engine->isPlaying());
}

TEST(TrackPlayer, TrackWithoutAnalysisLoadsWithDefaults) {
    Rig rig;
    rig.engine->load(trackAt(silence(6)));
    EXPECT_EQ(rig.engine->metronomeBPM(), 128);
    EXPECT_EQ(rig.engine->beatOneOffsetSeconds(), 0);
    EXPECT_FALSE(rig.engine->metronomeUsesDetectedBeats());
    EXPECT_DOUBLE_EQ(rig.engine->durationSeconds(), 6.0);
    EXPECT_EQ(rig.engine->playheadSeconds(), 0);
}

TEST(TrackPlayer, SeekClampsAndDoesNothingWithoutATrack) {
    Rig rig;
    rig.engine->seek(3);
    EXPECT_EQ(rig.engine->playheadSeconds(), 0);
    rig.engine->load(trackAt(silence(6)));
    // Requests below 0 and NaN go to the start, and those beyond the 6 second file go to its end.
    // Both position getters must agree after each seek.
    const struct {
        double request;
        double expected;
    } cases[] = {{-1, 0}, {std::nan(""), 0}, {1e9, 6}, {2.5, 2.5}, {6, 6}, {-INFINITY, 0}, {INFINITY, 6}};
    for (const auto& c : cases) {
        rig.engine->seek(c.request);
        EXPECT_EQ(rig.engine->playheadSeconds(), c.expected) << c.request;
        EXPECT_EQ(rig.engine->currentPositionSeconds(), c.expected) << c.request;
    }
}

TEST(TrackPlayer, PlayWithNothingLeftStaysStopped) {
    Rig rig;
    rig.engine->play();
    EXPECT_FALSE(rig.engine->isPlaying());
    rig.engine->load(trackAt(silence(1)));
    // Clamped to the end of the 1 second file, which leaves play nothing to render.
    rig.engine->seek(5);
    rig.engine->play();
    EXPECT_FALSE(rig.engine->isPlaying());
    // Seeking to the end while playing stops too: nothing is left.
    rig.engine->seek(0.5);
    rig.engine->play();
    ASSERT_TRUE(rig.engine->isPlaying());
    rig.engine->seek(1.0);
    EXPECT_FALSE(rig.engine->isPlaying());
}

TEST(TrackPlayer, PauseAndResumeContinueSampleExactly) {
    Rig rig;
    const auto file = sine("wav", "-c:a pcm_s16le");
    // The exact comparisons below work because file and output share one rate, so nothing is
    // resampled in between.
    const auto reference = VelmoraTest::decodeWithFFmpeg(file);
    rig.engine->load(trackAt(file));
    rig.engine->play();
    rig.render(0.5);
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 0.5);
    rig.engine->pause();
    EXPECT_FALSE(rig.engine->isPlaying());
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 0.5);
    rig.output->render(1000); // paused: silence, the position holds
    EXPECT_DOUBLE_EQ(rig.engine->currentPositionSeconds(), 0.5);
    rig.engine->play();
    rig.render(0.25);
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 0.75);
    const auto& r = rig.output->recorded();
    // 22050 frames, then 1000 silent ones, then the file again from frame 22050.
    ASSERT_EQ(r.size(), (22050u + 1000u + 11025u) * 2);
    for (std::size_t i = 0; i < 22050 * 2; ++i)
        ASSERT_EQ(r[i], reference[i]) << i;
    for (std::size_t i = 0; i < 1000 * 2; ++i)
        ASSERT_EQ(r[22050 * 2 + i], 0.0f);
    // The second stretch starts at recorded frame 23050, the 22050 played plus the 1000 paused,
    // but continues the file at frame 22050. No frame may be lost or repeated across the pause.
    for (std::size_t i = 0; i < 11025 * 2; ++i)
        ASSERT_EQ(r[(23050) * 2 + i], reference[22050 * 2 + i]) << i;
}

// The frames after a seek are the frames the scan's decode has there, so stored beats line up.
TEST(TrackPlayer, SeekLandsOnTheScansFrames) {
    // The formats differ in how they seek: an MP3 frame can depend on data from earlier frames, so
    // starting in mid-file is harder to get sample-exact than with WAV.
    struct Case {
        const char* name;
        const char* extension;
        const char* args;
    } cases[] = {{"wav", "wav", "-c:a pcm_s16le"},
                 {"flac", "flac", "-c:a flac"},
                 {"mp3", "mp3", "-c:a libmp3lame -b:a 192k"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = sine(c.extension, c.args, 1);
        const auto scan = AudioDecoder().decodeMono(file, 44100);
        Rig rig;
        rig.engine->load(trackAt(file));
        const double at = 1.2345;
        rig.engine->seek(at);
        rig.engine->play();
        rig.output->render(4096);
        // 1.2345 × 44100 is 54441.45, cut down to frame 54441, and the player has to start on that
        // same frame.
        const auto from = static_cast<std::size_t>(at * 44100);
        const auto l = rig.left();
        ASSERT_EQ(l.size(), 4096u);
        for (std::size_t i = 0; i < l.size(); ++i)
            ASSERT_EQ(l[i], scan.samples[from + i]) << i;
    }
}

TEST(TrackPlayer, EndOfFileStopsAndPlayStartsAgainFromTheSeekPoint) {
    Rig rig;
    Track t = trackAt(silence(0.5));
    // The last two beats lie beyond the 0.5 second file, to show that clicks end with the audio.
    t.beats = {0.1, 0.2, 0.3, 0.4, 0.6, 0.7};
    rig.engine->load(t);
    rig.engine->setMetronomeEnabled(true);
    rig.engine->play();
    rig.render(0.4);
    EXPECT_TRUE(rig.engine->isPlaying());
    // Crosses the end at 0.5 s; the refresh inside render then stops the player, and the playhead
    // rests at the file's length, not at 0.6 s.
    rig.render(0.2);
    EXPECT_FALSE(rig.engine->isPlaying());
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 0.5);
    // Silent after the end: the beats past it click no more.
    rig.output->clearRecording();
    rig.render(0.3);
    EXPECT_TRUE(onsets(rig.left()).empty());
    // Nothing was sought in this test, so play starts over from 0 and the playhead reads 0.05
    // after the next render.
    rig.engine->play();
    EXPECT_TRUE(rig.engine->isPlaying());
    rig.render(0.05);
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 0.05);
}

TEST(TrackPlayer, AFileThatCannotBeOpenedLeavesNothingLoaded) {
    Rig rig;
    rig.engine->load(trackAt(silence(1)));
    ASSERT_TRUE(rig.engine->loadedTrack());
    TempDir dir;
    // A failed load also drops the track that was loaded before, so duration falls back to 0 and
    // play does nothing.
    rig.engine->load(trackAt(dir / "missing.wav"));
    EXPECT_FALSE(rig.engine->loadedTrack());
    EXPECT_EQ(rig.engine->durationSeconds(), 0);
    rig.engine->play();
    EXPECT_FALSE(rig.engine->isPlaying());
}

// A file cut short or deleted while it plays ends playback cleanly, where its audio ends.
TEST(TrackPlayer, FileTruncatedOrDeletedWhilePlayingStopsCleanly) {
    for (bool deleteIt : {false, true}) {
        SCOPED_TRACE(deleteIt ? "deleted" : "truncated");
        TempDir dir;
        // A file of its own rather than a cached one, because the test cuts or deletes it.
        const auto file =
            makeAudio(dir / "cut.wav", AudioSpec{.seconds = 20,
                                                 .sampleRate = 44100,
                                                 .channels = 2,
                                                 .signal = "sine=frequency=440:sample_rate={rate}",
                                                 .outputArgs = "-c:a pcm_s16le"});
        Rig rig;
        rig.engine->load(trackAt(file));
        rig.engine->play();
        // Playback must be under way before the file changes.
        rig.render(0.2);
        if (deleteIt)
            std::filesystem::remove(file);
        else
            std::filesystem::resize_file(file, 44 + 44100 * 4);
        // At most 250 steps of 0.1 s, or 25 s, which is more than the whole file; a player that
        // never stops fails the check below instead of hanging the test.
        for (int i = 0; i < 250 && rig.engine->isPlaying(); ++i)
            rig.render(0.1);
        EXPECT_FALSE(rig.engine->isPlaying());
        EXPECT_LE(rig.engine->playheadSeconds(), 20.0);
    }
}

// Another output rate than the file's: the track is resampled and keeps its length.
TEST(TrackPlayer, ResamplesToTheOutputRate) {
    Rig rig(48000);
    rig.engine->load(trackAt(sine("wav", "-c:a pcm_s16le")));
    rig.engine->play();
    rig.render(3.2);
    EXPECT_FALSE(rig.engine->isPlaying());
    const auto l = rig.left();
    std::size_t last = 0;
    // Finds the last audible frame. The threshold ignores any faint resampling residue after the
    // tone; three seconds at 48000 Hz should end near frame 144000, within 48 frames or 1 ms.
    for (std::size_t i = 0; i < l.size(); ++i)
        if (std::fabs(l[i]) > 1e-3f)
            last = i;
    EXPECT_NEAR(static_cast<double>(last), 3.0 * 48000, 48);
}

// An hour-long file plays from anywhere to its end; the feeder keeps only a second or so.
TEST(TrackPlayer, AnHourLongFilePlays) {
    TempDir dir;
    AudioSpec audio;
    audio.seconds = 3600;
    audio.channels = 2;
    audio.signal = "sine=frequency=50:sample_rate={rate}";
    audio.outputArgs = "-c:a flac -compression_level 0";
    const auto file = makeAudio(dir / "hour.flac", audio);
    Rig rig;
    rig.engine->load(trackAt(file));
    ASSERT_TRUE(rig.engine->loadedTrack());
    EXPECT_DOUBLE_EQ(rig.engine->durationSeconds(), 3600);
    rig.engine->seek(1800);
    rig.engine->play();
    rig.render(0.5);
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 1800.5);
    // Seeking during playback keeps it going, so no second play is needed. One second is left and
    // 1.2 s are rendered, which runs over the end.
    rig.engine->seek(3599);
    rig.render(1.2);
    EXPECT_FALSE(rig.engine->isPlaying());
    EXPECT_DOUBLE_EQ(rig.engine->playheadSeconds(), 3600);
}
