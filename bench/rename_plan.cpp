// Planning cost of a bulk rename, run by hand:
//   build/bench/rename_plan N
// Creates N files in a temporary folder, plans them once, then re-plans as the review does on
// every keystroke. Prints {"tracks", "first_plan_ms", "plan_ms"} with plan_ms the median of the
// re-plans. Goal: a re-plan of 5,000 tracks under 50 ms.
#include "bench/BenchSupport.h"
#include "KestruneCore/Services/Renaming/RenamePlanner.h"
#include "KestruneSupport/FileOps.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KestruneCore;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
    const fs::path dir = KestruneSupport::privateTemporaryDirectory() / "rename_plan";
    fs::create_directories(dir);
    std::vector<RenamePlanner::Input> inputs;
    inputs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const fs::path file = dir / fmt::format("{:05} track.mp3", i);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
        RenamePlanner::Input in;
        in.track.id = KestruneSupport::UUID::random();
        in.track.fingerprint.absolutePath = file.string();
        in.track.bpm = 120.0 + i % 40;
        in.track.key = MusicalKey(i % 12, i % 2 ? MusicalMode::minor : MusicalMode::major);
        in.tags.title = fmt::format("Title Number {} (Extended Mix)", i);
        in.tags.artist = fmt::format("Artist Caf\u00e9 {}", i % 97);
        inputs.push_back(std::move(in));
    }
    const FilenameTemplate templ{"{artist} - {title} - {bpm} - {camelot}"};
    std::size_t planned = 0;
    const double first =
        1000 * VelmoraBench::secondsOf([&] { planned = RenamePlanner::plan(inputs, templ).size(); });
    std::vector<double> runs;
    for (int r = 0; r < 9; ++r)
        runs.push_back(
            1000 * VelmoraBench::secondsOf([&] { planned += RenamePlanner::plan(inputs, templ).size(); }));
    std::sort(runs.begin(), runs.end());
    fmt::print("{{\"tracks\": {}, \"first_plan_ms\": {:.1f}, \"plan_ms\": {:.1f}}}\n", n, first,
               runs[runs.size() / 2]);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return planned > 0 ? 0 : 1;
}
