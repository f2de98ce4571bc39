// Waveform computation against decoding alone, a cached request, and one paint of the view.
//   build/bench/waveform [--points N] FILE...
// One JSON object per file: file, points, ms, decode_ms, cached_ms, paint_ms, and the processor
// time of the computation and of the decode alone (all threads, cpu_ms and decode_cpu_ms): on a
// busy machine the wall-clock figures mostly measure the wait for a processor. The anchor is a plain
// read of the file from the page cache (read_ms, read_cpu_ms), taken in turn with the others;
// over_read is the computation's wall time over it.
#include "App/Player/WaveformRenderer.h"
#include "BenchSupport.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneCore/Services/Analysis/WaveformCache.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <string>
#include <vector>

using namespace KestruneCore;

namespace {

// Wall-clock and processor milliseconds of `body`; the processor time counts every thread of the
// process, so `body` must join the threads it starts.
std::pair<double, double> timed(const std::function<void()>& body) {
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return 1000.0 * static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
    };
    const double before = cpu();
    const double wall = 1000 * VelmoraBench::secondsOf(body);
    return {wall, cpu() - before};
}

std::pair<double, double> decodeOnly(const std::string& file) {
    return timed([&] {
        AudioFileReader reader(file);
        std::vector<float> chunk;
        while (true) {
            chunk.clear();
            if (reader.read(65536, chunk) <= 0)
                break;
        }
    });
}

// The whole file read into one reused buffer; after the first run it comes from the page cache.
std::pair<double, double> readOnly(const std::string& file) {
    return timed([&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        std::vector<char> buffer(1 << 20);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        ::close(fd);
    });
}

double paintMs(const WaveformData& data) {
    QImage image(2000, 130, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> beats;
    for (double t = 0.25; t < data.durationSeconds; t += 0.5)
        beats.push_back(t);
    // The best of a few paints: the figure is the paint, not the first touch of the image.
    double best = 1e9;
    for (int i = 0; i < 20; ++i) {
        best = std::min(best,
                        1000 * VelmoraBench::secondsOf([&] {
                            QPainter p(&image);
                            p.fillRect(image.rect(), QColor::fromRgbF(0.03f, 0.03f, 0.045f));
                            WaveformRenderer::drawWaveform(p, QSizeF(2000, 130), data, data.durationSeconds,
                                                           WaveformStyle::spectrum, 0, data.durationSeconds);
                            WaveformRenderer::drawBeats(p, QSizeF(2000, 130), beats, 0, data.durationSeconds);
                        }));
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int points = 2000;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--points" && i + 1 < argc)
            points = std::atoi(argv[++i]);
        else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: waveform [--points N] FILE...\n");
        return 2;
    }
    // Each figure is the best of three runs: the machine's other work only ever adds time.
    for (const std::string& file : files) {
        double decode = 1e9, ms = 1e9, cached = 1e9, decodeCpu = 1e9, cpu = 1e9, read = 1e9, readCpu = 1e9;
        std::optional<WaveformData> data;
        for (int run = 0; run < 3; ++run) {
            const auto [readWall, readProcessor] = readOnly(file);
            read = std::min(read, readWall);
            readCpu = std::min(readCpu, readProcessor);
            const auto [decodeWall, decodeProcessor] = decodeOnly(file);
            decode = std::min(decode, decodeWall);
            decodeCpu = std::min(decodeCpu, decodeProcessor);
            WaveformCache cache;
            const auto [wall, processor] = timed([&] { data = cache.load(file, points); });
            ms = std::min(ms, wall);
            cpu = std::min(cpu, processor);
            cached = std::min(cached, 1000 * VelmoraBench::secondsOf([&] { cache.load(file, points); }));
        }
        const double paint = data ? paintMs(*data) : 0;
        std::printf("{\"file\": %s, \"points\": %zu, \"ms\": %.2f, \"decode_ms\": %.2f, \"cached_ms\": %.4f, "
                    "\"paint_ms\": %.3f, \"cpu_ms\": %.1f, \"decode_cpu_ms\": %.1f, \"read_ms\": %.2f, "
                    "\"read_cpu_ms\": %.1f, \"over_read\": %.2f}\n",
                    VelmoraBench::jsonString(file).c_str(), data ? data->points.size() : 0, ms, decode,
                    cached, paint, cpu, decodeCpu, read, readCpu, read > 0 ? ms / read : 0.0);
    }
    return 0;
}
