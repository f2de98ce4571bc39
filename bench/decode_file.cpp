// Decode-only cost of the audio decoder, run by hand:
//   build/bench/decode_file FILE... [--rate HZ] [--native]
// Prints one JSON line per file (frames, wall and CPU milliseconds, peak RSS) and a summary.
#include "bench/BenchSupport.h"
#include "KestruneCore/Services/Analysis/AudioDecoder.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <string>
#include <sys/resource.h>
#include <vector>

using VelmoraBench::cpuSeconds;
using VelmoraBench::jsonString;
using VelmoraBench::peakRSSMegabytes;

namespace {} // namespace

// Parses all arguments before decoding anything, so an option applies to each file wherever it
// stands on the command line, and the last --rate wins.
int main(int argc, char** argv) {
    double rate = 44100;
    bool native = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The bound check keeps argv[++i] inside the array. A --rate in last place has no value,
        // fails this test and is taken as a file name.
        if (arg == "--rate" && i + 1 < argc)
            rate = std::stod(argv[++i]);
        else if (arg == "--native")
            native = true;
        else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::fputs("usage: decode_file FILE... [--rate HZ] [--native]\n", stderr);
        return 2;
    }
    // Built before the clocks start and reused for all files, so its construction counts in no
    // figure.
    KestruneCore::AudioDecoder decoder;
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    for (const auto& file : files) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpuSeconds();
        std::string line;
        try {
            KestruneCore::AudioDecoder::DecodeOptions options;
            double nativeFrames = 0;
            if (native)
                options.nativeSink = [&](std::span<const float> s, int channels, double) {
                    // The span's size covers all channels: 1024 floats at 2 channels add 512
                    // frames.
                    nativeFrames += static_cast<double>(s.size()) / channels;
                };
            auto decoded = decoder.decodeMono(file, rate, options);
            // Runs inside the timed span, so a file's ms and cpu_ms cover this second call as well
            // as decodeMono.
            const auto windows = decoder.decodeWindows(file);
            // The JSON object stays open here and in the catch branch; the shared print below
            // appends the timings and the closing brace.
            line = fmt::format("{{\"file\": {}, \"samples\": {}, \"source_frames\": {}, \"channels\": {}, "
                               "\"native_rate\": {}, \"truncated\": {}, \"windows\": {}",
                               jsonString(file), decoded.samples.size(), decoded.sourceFrameCount,
                               decoded.channels, decoded.nativeSampleRate, decoded.truncated, windows.size());
        } catch (const std::exception& e) {
            // A failed file still gets its line and timings, and the loop goes on to the next one.
            line = fmt::format("{{\"file\": {}, \"failure\": {}", jsonString(file), jsonString(e.what()));
        }
        // Read before the line is printed, which keeps output time out of ms.
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::puts(fmt::format("{}, \"ms\": {:.1f}, \"cpu_ms\": {:.1f}, \"peak_rss_mb\": {:.1f}}}", line, ms,
                              (cpuSeconds() - c0) * 1000, peakRSSMegabytes())
                      .c_str());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    // The file count includes those that failed, and the totals include printing the lines.
    std::puts(fmt::format("{{\"summary\": {{\"files\": {}, \"wall_s\": {:.2f}, \"cpu_s\": {:.2f}, "
                          "\"peak_rss_mb\": {:.1f}}}}}",
                          files.size(), wall, cpuSeconds() - cpuStart, peakRSSMegabytes())
                  .c_str());
    return 0;
}
