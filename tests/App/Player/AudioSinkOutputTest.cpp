/*
 * Plays a generated stereo file with metronome clicks through PlayerEngine and AudioSinkOutput
 * into a private PulseAudio server, then measures in a recording of that server how far each click
 * lies from the nearest beat mark. The server must be up and PULSE_SERVER set before the player
 * opens its output. The recorder runs from before playback until after the player is gone, and its
 * file is read only then. If the server or the output doesn't start, the test is skipped instead
 * of failed.
 */
#include "App/Player/AudioSinkOutput.h"
#include "App/Player/PlayerEngine.h"
#include "tests/App/Player/PlayerTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <cstdlib>
#include <filesystem>

using namespace VelmoraTest;

namespace {

// A PulseAudio server of the test's own, with nothing but a null sink, under a private runtime
// folder. The test's process talks to it alone.
class PrivatePulseAudio {
public:
    // Success is reported by why_ staying empty; PULSE_SERVER is set only in that case.
    PrivatePulseAudio() {
        if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty()) {
            why_ = "pulseaudio or parec is not installed";
            return;
        }
        socket_ = (dir_.path() / "native").string();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir_.path().string()));
        env.insert(QStringLiteral("HOME"), QString::fromStdString(dir_.path().string()));
        server_.setProcessEnvironment(env);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        // With -n the server skips its default startup script, so only the two modules given with
        // -L are loaded. An idle time of -1 keeps it running while no client is connected.
        server_.start(QStringLiteral("pulseaudio"),
                      {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                       QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                       QStringLiteral("--disable-shm=yes"), QStringLiteral("-L"),
                       QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") +
                           QString::fromStdString(socket_),
                       QStringLiteral("-L"),
                       QStringLiteral("module-null-sink sink_name=velmora_test rate=44100 channels=2"),
                       QStringLiteral("--log-target=stderr")});
        // The wait also ends when the server exits, so a failed start doesn't use up the whole
        // timeout. Either condition may have ended it, hence the second look at the socket.
        if (!server_.waitForStarted(5000) ||
            !waitUntil(
                [&] { return std::filesystem::exists(socket_) || server_.state() != QProcess::Running; },
                10) ||
            !std::filesystem::exists(socket_)) {
            why_ = "a private PulseAudio server could not start: " + server_.readAll().toStdString();
            return;
        }
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    }
    // The server is stopped here, before the members are destroyed, so it no longer runs when dir_
    // goes away.
    ~PrivatePulseAudio() {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            if (!server_.waitForFinished(5000))
                server_.kill();
            server_.waitForFinished(5000);
        }
        ::unsetenv("PULSE_SERVER");
    }
    const std::string& whyNot() const { return why_; }
    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), QString::fromStdString("unix:" + socket_));
        return env;
    }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string socket_;
    QProcess server_;
    std::string why_;
};

// Starts of sound after at least 20 ms of quiet.
std::vector<std::size_t> onsets(const std::vector<float>& x, float threshold) {
    std::vector<std::size_t> out;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) < threshold) {
            ++quiet;
            continue;
        }
        // 882 samples are 20 ms at 44100 Hz. The short dips below the threshold at a tone's zero
        // crossings stay far under that, so one burst gives one onset. Sound within the first 882
        // samples gives none, as too little quiet precedes it.
        if (quiet >= 882)
            out.push_back(i);
        quiet = 0;
    }
    return out;
}

} // namespace

// Through the real sound path: the sink in pull mode, a PulseAudio null sink, its monitor
// recorded. The track's own beat marks and the metronome's clicks must arrive together.
TEST(AudioSinkOutput, TrackAndClicksArriveTogetherThroughPulseAudio) {
    ensurePlayerApplication();
    PrivatePulseAudio pulse;
    if (!pulse.whyNot().empty())
        GTEST_SKIP() << pulse.whyNot();

    TempDir dir;
    // Right channel only: a 5 ms 3 kHz burst on every half second. The clicks sound on both.
    AudioSpec audio;
    audio.seconds = 3;
    audio.channels = 2;
    // The escaped commas belong to the expression; a bare one would end the filter in ffmpeg's
    // graph syntax.
    audio.signal = "aevalsrc=0|0.8*sin(2*PI*3000*t)*lt(mod(t\\,0.5)\\,0.005):s={rate}";
    audio.outputArgs = "-c:a pcm_f32le";
    const auto file = makeAudio(dir / "beats.wav", audio);

    const auto recording = pulse.folder() / "monitor.raw";
    QProcess recorder;
    recorder.setProcessEnvironment(pulse.clientEnvironment());
    recorder.start(QStringLiteral("parec"),
                   {QStringLiteral("-d"), QStringLiteral("velmora_test.monitor"),
                    QStringLiteral("--rate=44100"), QStringLiteral("--channels=2"),
                    QStringLiteral("--format=float32le"), QStringLiteral("--raw"),
                    QStringLiteral("--latency-msec=10"), QString::fromStdString(recording.string())});
    ASSERT_TRUE(recorder.waitForStarted(5000));

    {
        PlayerEngine player(std::make_unique<AudioSinkOutput>());
        if (!player.core().output().isRunning())
            GTEST_SKIP() << "the sound output did not start on the private server";
        KestruneCore::Track track;
        track.fingerprint.absolutePath = file.string();
        // Beats at 0.5, 1.0, 1.5, 2.0 and 2.5 s; the mark at 0 has no beat and so no click.
        for (int k = 1; k <= 5; ++k)
            track.beats.push_back(k * 0.5);
        player.load(track);
        ASSERT_TRUE(waitUntil([&] { return !player.isLoading(); }));
        // Loading can also end without a track, so this is checked separately.
        ASSERT_TRUE(player.loadedTrack());
        player.setMetronomeEnabled(true);
        player.play();
        ASSERT_TRUE(player.isPlaying());

        ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, 15));
        EXPECT_NEAR(player.playheadSeconds(), 3.0, 0.1);
        // The condition never holds, so this just lets sound still buffered reach the recorder
        // while the output is open.
        waitUntil([] { return false; }, 0.3);
    }
    recorder.terminate();
    recorder.waitForFinished(5000);

    QFile raw(QString::fromStdString(recording.string()));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // A frame is two 4-byte floats; an incomplete last frame is dropped by the division.
    const std::size_t frames = static_cast<std::size_t>(bytes.size()) / 8;
    const auto* samples = reinterpret_cast<const float*>(bytes.constData());
    std::vector<float> clicks(frames), marks(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        clicks[i] = samples[2 * i];
        // A click is equal on both channels, so the subtraction removes it and leaves the track's
        // burst: left 0.3 and right 0.8 give a mark of 0.5.
        marks[i] = samples[2 * i + 1] - samples[2 * i];
    }
    const auto trackOnsets = onsets(marks, 0.05f);
    const auto clickOnsets = onsets(clicks, 0.05f);
    // The track's marks at 0, 0.5 ... 2.5 s (the first may fall before the recording); clicks on the five
    // beats.
    ASSERT_GE(trackOnsets.size(), 5u) << "recorded " << frames << " frames";
    ASSERT_EQ(clickOnsets.size(), 5u);
    for (std::size_t c : clickOnsets) {
        // Marks lie about 22050 frames apart, so the nearest one is unambiguous. The casts to a
        // signed type matter, since an unsigned difference would wrap when the mark comes before
        // the click.
        std::size_t nearest = trackOnsets.front();
        for (std::size_t t : trackOnsets)
            if (std::llabs(static_cast<long long>(t) - static_cast<long long>(c)) <
                std::llabs(static_cast<long long>(nearest) - static_cast<long long>(c)))
                nearest = t;
        // 88 frames are about 2 ms: a click at 22100 with its mark at 22050 is 50 off and passes.
        EXPECT_LE(std::llabs(static_cast<long long>(nearest) - static_cast<long long>(c)), 88)
            << "click at frame " << c << ", mark at " << nearest;
    }
}
