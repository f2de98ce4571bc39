// The player's timing and cost.
//   build/bench/player_timing
// Prints one JSON object:
//  - max_click_error_frames: 60 s with the metronome (beat ticks, then the bar loop) on the
//    offline output, each click's start against its beat's frame;
//  - realtime_x: how much faster than real time those 60 s render (track, clicks and mixing);
//  - hour_file_extra_mb: peak memory added by loading and playing a 60-minute file to its end;
//  - sink_cpu_percent: one core's share while an MP3 plays 10 s through the sound device
//    (null when there is no device).
#include "App/Player/PlayerEngine.h"
#include "BenchSupport.h"
#include "KestruneCore/Services/Playback/NullAudioOutput.h"
#include "KestruneCore/Services/Playback/TrackPlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace KestruneCore;

namespace {

void render(const std::string& args) {
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "player_timing: ffmpeg failed: %s\n", command.c_str());
        std::exit(1);
    }
}

Track trackAt(const std::filesystem::path& file) {
    Track t;
    t.fingerprint.absolutePath = file.string();
    return t;
}

// Click starts over a silent track: a click's first sample is 0 and its second is not.
std::vector<std::int64_t> onsets(const std::vector<float>& stereo) {
    std::vector<std::int64_t> out;
    const std::size_t frames = stereo.size() / 2;
    for (std::size_t i = 0; i + 1 < frames; ++i)
        if (stereo[2 * i] == 0 && stereo[2 * i + 2] != 0 && (i == 0 || stereo[2 * i - 2] == 0))
            out.push_back(static_cast<std::int64_t>(i));
    return out;
}

double currentRSSMegabytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * 4096 / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char folderTemplate[] = "/tmp/velmora-player-timing-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    if (folder == nullptr)
        return 1;
    const std::filesystem::path dir(folder);
    render("-f lavfi -i anullsrc=r=44100:cl=stereo -t 62 -c:a pcm_s16le '" + (dir / "silence.wav").string() +
           "'");
    render("-f lavfi -i sine=frequency=55:sample_rate=44100 -t 3600 -ac 2 -c:a flac '" +
           (dir / "hour.flac").string() + "'");
    render("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 12 -ac 2 -c:a libmp3lame -b:a 320k '" +
           (dir / "tone.mp3").string() + "'");

    // 60 s of clicks, beat ticks then the bar loop, offline.
    std::int64_t maxError = 0;
    double renderSeconds = 0;
    double barDrift = 0;
    for (bool barLoop : {false, true}) {
        auto out = std::make_unique<NullAudioOutput>(44100, true);
        NullAudioOutput* output = out.get();
        TrackPlayer engine(std::move(out));
        Track t = trackAt(dir / "silence.wav");
        std::vector<std::int64_t> expected;
        for (int k = 1; k <= 120; ++k) {
            // Beats on fractional frames, as real analyses give them.
            const double beat = k * 0.49871 + 0.0123;
            t.beats.push_back(beat);
            expected.push_back(std::llround(beat * 44100));
        }
        engine.load(t);
        if (barLoop) {
            engine.overrideTempo(60 / 0.49871, 0.0123);
            expected.clear();
            // The loop repeats its bar buffer, whose length is the bar truncated to whole frames
            // (so the grid drifts from the exact tempo by under a frame a bar: reported apart).
            const auto barFrames = static_cast<std::int64_t>(4 * 0.49871 * 44100);
            const auto beatFrames = static_cast<std::int64_t>(0.49871 * 44100);
            const std::int64_t first = std::llround(0.0123 * 44100);
            for (std::int64_t start = first; start < 60 * 44100; start += barFrames)
                for (int k = 0; k < 4; ++k)
                    if (const std::int64_t f = start + k * beatFrames; f < 60 * 44100 - 2)
                        expected.push_back(f);
            barDrift = 60.0 / (4 * 0.49871) * (4 * 0.49871 * 44100 - static_cast<double>(barFrames));
        }
        engine.setMetronomeEnabled(true);
        engine.play();
        renderSeconds += VelmoraBench::secondsOf([&] { output->render(60 * 44100, 512); });
        const auto got = onsets(output->recorded());
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::int64_t best = INT64_MAX;
            for (std::int64_t e : expected)
                best = std::min<std::int64_t>(best, std::llabs(e - got[i]));
            maxError = std::max(maxError, best);
        }
        if (got.size() < expected.size() - 1)
            maxError = std::max<std::int64_t>(maxError, 1 << 20);
    }

    // The hour-long file, played to its end offline.
    const double before = currentRSSMegabytes();
    double peak = before;
    double hourSeconds = 0;
    {
        auto out = std::make_unique<NullAudioOutput>(44100, false);
        NullAudioOutput* output = out.get();
        TrackPlayer engine(std::move(out));
        engine.load(trackAt(dir / "hour.flac"));
        engine.play();
        hourSeconds = VelmoraBench::secondsOf([&] {
            for (int s = 0; s < 3601 && engine.isPlaying(); ++s) {
                output->render(44100, 1024);
                engine.refresh();
                if (s % 60 == 0)
                    peak = std::max(peak, currentRSSMegabytes());
            }
        });
    }

    // An MP3 through the sound device for 10 s.
    std::string cpu = "null";
    {
        PlayerEngine player;
        Track t = trackAt(dir / "tone.mp3");
        player.load(t);
        QElapsedTimer wait;
        wait.start();
        while (player.isLoading() && wait.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (player.core().output().isRunning() && player.loadedTrack()) {
            player.play();
            const double cpuStart = VelmoraBench::cpuSeconds();
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < 10000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                QThread::msleep(5);
            }
            const double used = VelmoraBench::cpuSeconds() - cpuStart;
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", 100 * used / (timer.elapsed() / 1000.0));
            cpu = text;
        }
    }
    std::filesystem::remove_all(dir);

    // Qt has set the process's locale: printf would write a decimal comma in some.
    fmt::print(
        "{{\"max_click_error_frames\": {}, \"bar_loop_drift_frames_per_minute\": {:.1f}, "
        "\"realtime_x\": {:.1f}, "
        "\"hour_file_extra_mb\": {:.1f}, \"hour_file_realtime_x\": {:.1f}, \"sink_cpu_percent\": {}}}\n",
        static_cast<long long>(maxError), barDrift, 120.0 / renderSeconds, peak - before,
        3600.0 / hourSeconds, cpu);
    return 0;
}
