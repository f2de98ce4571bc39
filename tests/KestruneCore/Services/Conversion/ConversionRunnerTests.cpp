#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "KestruneCore/Services/Conversion/ConversionQueue.h"
#include "KestruneCore/Services/Conversion/ConversionRunner.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using VelmoraTest::AudioSpec;
using VelmoraTest::ffprobeValue;
using VelmoraTest::makeAudio;
using VelmoraTest::TempDir;

namespace {

// A player that takes 16-bit, 44.1 kHz WAV, MP3 and AAC, and nothing else.
DeviceProfile wavPlayer() {
    DeviceProfile p;
    p.id = "test.wav-player";
    p.displayName = "WAV Player";
    p.sampleRates = {44100};
    p.bitDepths = {16};
    p.codecs = {AudioCodec::wav, AudioCodec::mp3, AudioCodec::aac};
    return p;
}

Track trackOf(const fs::path& path, AudioCodec codec, std::int64_t rate) {
    Track t;
    t.id = KestruneSupport::UUID::random();
    if (auto fingerprint = FileFingerprint::read(path))
        t.fingerprint = *fingerprint;
    else
        t.fingerprint.absolutePath = path.string();
    t.codec = codec;
    t.sampleRate = rate;
    t.bitDepth = 16;
    t.channels = 2;
    return t;
}

struct ConversionRunnerTest : ::testing::Test {
    TempDir dir;
    ConversionRunnerTest() { fs::create_directories(dir / "in"); }
    KestruneSupport::DebugLog log{KestruneSupport::DebugLog::Options{dir / "logs", {}, false}};
    ConversionRunner runner{{}, log};
    ConversionQueue queue;

    // Drains a task into the queue, as the window does; returns the events.
    std::vector<ConversionEvent> drain(ConversionTask& task) {
        std::vector<ConversionEvent> events;
        while (auto e = task.events().next()) {
            queue.apply(*e);
            events.push_back(std::move(*e));
        }
        return events;
    }

    std::string logText() const {
        std::ifstream in(log.fileURL());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// The probing happens in the task: a FLAC at 48 kHz is planned, a WAV the player takes is playable,
// a WMA is not convertible; the queue keeps the job once however often the track is sent.
TEST_F(ConversionRunnerTest, PlanningProbesEachFileInTheTask) {
    const fs::path flac =
        makeAudio(dir / "in" / "Song.flac",
                  AudioSpec{1.0, 48000, 2, "sine=frequency=440:sample_rate={rate}", "-c:a flac"});
    const fs::path wav =
        makeAudio(dir / "in" / "Ok.wav",
                  AudioSpec{1.0, 44100, 2, "sine=frequency=440:sample_rate={rate}", "-c:a pcm_s16le"});
    const Track tracks[] = {trackOf(flac, AudioCodec::flac, 48000), trackOf(wav, AudioCodec::wav, 44100),
                            trackOf(dir / "in" / "Old.wma", AudioCodec::wma, 44100)};
    queue.setOutputFolder(dir / "out");
    for (int round = 0; round < 2; ++round) {
        auto task = runner.plan({std::begin(tracks), std::end(tracks)}, {wavPlayer()});
        const auto events = drain(*task);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].kind, ConversionEvent::Kind::planned);
        EXPECT_EQ(events[1].kind, ConversionEvent::Kind::playable);
        EXPECT_EQ(events[2].kind, ConversionEvent::Kind::notConvertible);
        EXPECT_EQ(events[2].fileName, "Old.wma");
        EXPECT_EQ(events[2].deviceNames, std::vector<std::string>{"WAV Player"});
        EXPECT_EQ(events[3].kind, ConversionEvent::Kind::planFinished);
        EXPECT_EQ(events[3].processed, 3);
    }
    ASSERT_EQ(queue.jobs().size(), 1u);
    EXPECT_EQ(queue.jobs()[0].outputURL, dir / "out" / "Song.wav");
    EXPECT_EQ(queue.notConvertible().size(), 1u);
    EXPECT_FALSE(queue.isRunning());
}

// A run into a read-only drive: every job fails with words a user can act on, the system's own
// error goes to the debug log, and the queue offers the failed jobs again.
TEST_F(ConversionRunnerTest, AFailedRunSaysWhyInPlainWordsAndLogsTheDetails) {
    std::string whyNot;
    auto mount = VelmoraTest::ScratchMount::tmpfs(dir / "stick", 1 << 20, whyNot);
    if (!mount)
        GTEST_SKIP() << whyNot;
    if (!mount->remountReadOnly(whyNot))
        GTEST_SKIP() << whyNot;
    const fs::path flac =
        makeAudio(dir / "in" / "Song.flac",
                  AudioSpec{1.0, 48000, 2, "sine=frequency=440:sample_rate={rate}", "-c:a flac"});
    auto planning = runner.plan({trackOf(flac, AudioCodec::flac, 48000)}, {wavPlayer()});
    drain(*planning);
    ASSERT_EQ(queue.jobs().size(), 1u);
    EXPECT_FALSE(queue.beginRun()); // no folder yet

    queue.setOutputFolder(mount->path());
    ASSERT_TRUE(queue.beginRun());
    EXPECT_FALSE(queue.beginRun()); // one run at a time
    EXPECT_FALSE(queue.clear());
    auto run = runner.run(queue.pending(), *queue.outputFolder());
    const auto events = drain(*run);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ConversionEvent::Kind::started);
    EXPECT_EQ(events[1].kind, ConversionEvent::Kind::failed);
    EXPECT_EQ(events[2].kind, ConversionEvent::Kind::runFinished);
    EXPECT_FALSE(queue.isRunning());
    const KestruneSupport::UUID id = queue.jobs()[0].id;
    ASSERT_EQ(queue.failed().size(), 1u);
    EXPECT_EQ(queue.failed().at(id),
              "The output folder is on a read-only drive. Choose another output folder.");
    const std::string logged = logText();
    EXPECT_NE(logged.find("job_failed"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Code=30"), std::string::npos) << logged;

    // Another folder: the failed job is tried again and completes; nothing is left to convert.
    queue.setOutputFolder(dir / "out");
    EXPECT_EQ(queue.pending().size(), 1u);
    ASSERT_TRUE(queue.beginRun());
    auto retry = runner.run(queue.pending(), *queue.outputFolder());
    drain(*retry);
    EXPECT_EQ(queue.completed(), std::set<KestruneSupport::UUID>{id});
    EXPECT_TRUE(queue.failed().empty());
    EXPECT_TRUE(queue.pending().empty());
    EXPECT_FALSE(queue.beginRun());
    EXPECT_EQ(ffprobeValue(dir / "out" / "Song.wav", "stream", "sample_rate"), "44100");
}

// Files named in Latin-1, in no encoding at all or with a line feed are planned and converted, each
// output named as its source is.
TEST_F(ConversionRunnerTest, FilesOfAnyNameAreConverted) {
    std::vector<Track> tracks;
    for (const auto& name : VelmoraTest::byteNames())
        tracks.push_back(
            trackOf(makeAudio(dir / "in" / (name.stem + ".flac"),
                              AudioSpec{1.0, 48000, 2, "sine=frequency=440:sample_rate={rate}", "-c:a flac"}),
                    AudioCodec::flac, 48000));
    queue.setOutputFolder(dir / "out");
    drain(*runner.plan(tracks, {wavPlayer()}));
    ASSERT_EQ(queue.jobs().size(), tracks.size());
    ASSERT_TRUE(queue.beginRun());
    drain(*runner.run(queue.pending(), *queue.outputFolder()));
    EXPECT_EQ(queue.completed().size(), tracks.size());
    for (const auto& [id, why] : queue.failed())
        ADD_FAILURE() << why;
    for (const auto& name : VelmoraTest::byteNames())
        EXPECT_EQ(ffprobeValue(dir / "out" / (name.stem + ".wav"), "stream", "sample_rate"), "44100")
            << name.kind;
}

} // namespace
