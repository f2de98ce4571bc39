// Waveform computation against decoding alone, a cached request, and one paint of the view.
//   build/bench/waveform [--points N] FILE...
// One JSON object per file: file, points, ms, decode_ms, cached_ms, paint_ms.
#include "App/Player/WaveformRenderer.h"
#include "BenchSupport.h"
#include "KestruneCore/Services/Analysis/AudioFileReader.h"
#include "KestruneCore/Services/Analysis/WaveformCache.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KestruneCore;

namespace {

double decodeOnlyMs(const std::string& file) {
    return 1000 * VelmoraBench::secondsOf([&] {
               AudioFileReader reader(file);
               std::vector<float> chunk;
               while (true) {
                   chunk.clear();
                   if (reader.read(65536, chunk) <= 0)
                       break;
               }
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
        double decode = 1e9, ms = 1e9, cached = 1e9;
        std::optional<WaveformData> data;
        for (int run = 0; run < 3; ++run) {
            decode = std::min(decode, decodeOnlyMs(file));
            WaveformCache cache;
            ms = std::min(ms, 1000 * VelmoraBench::secondsOf([&] { data = cache.load(file, points); }));
            cached = std::min(cached, 1000 * VelmoraBench::secondsOf([&] { cache.load(file, points); }));
        }
        const double paint = data ? paintMs(*data) : 0;
        std::printf("{\"file\": %s, \"points\": %zu, \"ms\": %.2f, \"decode_ms\": %.2f, \"cached_ms\": %.4f, "
                    "\"paint_ms\": %.3f}\n",
                    VelmoraBench::jsonString(file).c_str(), data ? data->points.size() : 0, ms, decode,
                    cached, paint);
    }
    return 0;
}
