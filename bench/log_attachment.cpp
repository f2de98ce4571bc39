// The bug report's log excerpt from a long debug log: the last 5000 lines of the newest file,
// masked and capped.
//   log_attachment [MEGABYTES]   (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"
#include "KestruneSupport/FileOps.h"

using namespace KestruneCore;
using Clock = std::chrono::steady_clock;

// Writes a synthetic log of the requested size, then asks LogAttachmentBuilder for an excerpt of
// that folder five times and prints the fastest run as one JSON line. The log is made only once,
// so all five runs read the same bytes.
int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 200;
    const auto folder = KestruneSupport::privateTemporaryDirectory() / "Logs";
    std::filesystem::create_directories(folder);
    const auto file = folder / "debug-2024-05-01-10-00-00.log";
    {
        std::ofstream out(file, std::ios::binary);
        // Megabytes are counted as 1024 * 1024 bytes, so 200 gives 209715200. The loop stops at
        // the first line that reaches the target, overshooting by less than one line.
        const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
        std::size_t written = 0;
        for (std::size_t i = 0; written < target; ++i) {
            std::string line;
            // Four line shapes take turns, mixing paths, peer addresses and ids with plain text.
            // For i = 3724 the first shape has the time 10:02:04.724 and the folder "Crate 4".
            switch (i % 4) {
            case 0:
                line = fmt::format(
                    "[10:{:02}:{:02}.{:03}] [library] scan begin | force=false path=/home/dj/Music/Crate "
                    "{}/{:05} Artist - Title.flac source=0F8FAD5B",
                    (i / 60) % 60, i % 60, i % 1000, i % 40, i);
                break;
            case 1:
                line = fmt::format("[10:00:00.{:03}] [telemetry] register OK | peer=10.0.{}.{} id={:032x}",
                                   i % 1000, i % 250, i % 200, i * 2654435761u);
                break;
            case 2:
                line = fmt::format("[10:00:00.{:03}] [scan] finished {} files in {:.1f} s", i % 1000, i,
                                   i / 7.0);
                break;
            default:
                line = fmt::format("[10:00:00.{:03}] [persistence] wrote batch of 50 rows", i % 1000);
            }
            line += '\n';
            out << line;
            written += line.size();
        }
    }
    // The stream has been closed by the end of its scope, so the size includes everything it had
    // buffered.
    const auto size = std::filesystem::file_size(file);
    // The minimum of the runs is kept, as other load on the machine can only add time; the start
    // value is simply larger than a real run.
    double best = 1e9;
    std::size_t bytes = 0;
    for (int r = 0; r < 5; ++r) {
        const auto start = Clock::now();
        const auto attachment =
            LogAttachmentBuilder::attachDebugLog(LogAttachmentBuilder::kDefaultMaxLines, folder);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // No attachment counts as 0 bytes, which makes an empty result visible in the output.
        bytes = attachment ? attachment->content.size() : 0;
    }
    std::printf("%s\n", fmt::format("{{\"file_mb\":{:.1f},\"attachment_bytes\":{},\"best_ms\":{:.2f}}}",
                                    static_cast<double>(size) / (1024.0 * 1024.0), bytes, best)
                            .c_str());
    std::filesystem::remove(file);
    return 0;
}
