// Chapter export and import over many files through the batch processor (run by hand):
//
//   build/bench/chapter_batch [--jobs N] export FORMAT OUTDIR FILE...   writes OUTDIR/<stem>.<extension>
//   build/bench/chapter_batch [--jobs N] import FORMAT TEXTFILE FILE... imports TEXTFILE into every FILE
//
// Prints one JSON line per item, {"file","ok","error","ms"}, in completion order, then
// {"summary":{"files","failed","wall_s","peak_rss_mb"}}. An import first copies the same files with
// an fsync per file (same number of jobs, into a private folder beside the first file, removed
// afterwards) and adds that time as "copy_fsync_s" and the ratio as "import_vs_copy".
// "ms" runs from the moment a window slot freed for the item (its start) to its result.
//
// A corpus of 1,000 MP3 files of about 500 KB with 20 chapters each:
//   ffmpeg -f lavfi -i sine=frequency=440:duration=32 -c:a libmp3lame -b:a 128k one.mp3
//   build/bench/chapter_batch import mp4chaps chapters20.txt one.mp3   (20 lines "MM:SS Title")
//   for i in $(seq -w 1 1000); do cp one.mp3 corpus/f$i.mp3; done
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "DurudEzovoz/Batch/BatchProcessor.h"
#include "KestruneSupport/FileOps.h"

namespace fs = std::filesystem;
using namespace DurudEzovoz;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void usage() {
    fmt::print(stderr, "usage: chapter_batch [--jobs N] export FORMAT OUTDIR FILE...\n"
                       "       chapter_batch [--jobs N] import FORMAT TEXTFILE FILE...\n");
    std::exit(2);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double peakRSSMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string jsonLine(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies every file into `dir` with an fsync per file, `jobs` at a time.
double copyWithFsync(const std::vector<fs::path>& files, const fs::path& dir, int jobs) {
    std::atomic<std::size_t> next{0};
    auto t0 = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int k = 0; k < jobs; ++k)
            workers.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();) {
                    auto bytes = KestruneSupport::readFile(files[i]);
                    auto target = dir / fmt::format("{}-{}", i, files[i].filename().string());
                    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd < 0) {
                        fmt::print(stderr, "cannot create {}\n", target.string());
                        std::exit(1);
                    }
                    KestruneSupport::writeAll(fd, bytes.data(), bytes.size(), target);
                    ::fsync(fd);
                    ::close(fd);
                }
            });
    }
    return seconds(Clock::now() - t0);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int jobs = 4;
    if (args.size() >= 2 && args[0] == "--jobs") {
        jobs = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < 4 || (args[0] != "export" && args[0] != "import") || jobs < 1)
        usage();
    const bool exporting = args[0] == "export";
    auto format = exportFormatFromString(args[1]);
    if (!format) {
        fmt::print(stderr, "unknown format {}\n", args[1]);
        return 2;
    }
    std::vector<fs::path> files(args.begin() + 3, args.end());

    std::vector<BatchItem> items;
    std::optional<double> copySeconds;
    if (exporting) {
        fs::path outDir = args[2];
        for (const auto& f : files)
            items.push_back(
                {f, BatchOperations::ExportChapters{
                        *format, outDir / (f.stem().string() + "." + std::string(fileExtension(*format)))}});
    } else {
        auto bytes = KestruneSupport::readFile(args[2]);
        std::string text(bytes.begin(), bytes.end());
        for (const auto& f : files)
            items.push_back({f, BatchOperations::ImportChapters{text, *format}});
        std::string folder =
            (fs::absolute(files.front()).parent_path() / ".chapter_batch-copy-XXXXXX").string();
        if (!::mkdtemp(folder.data())) {
            fmt::print(stderr, "cannot make a folder beside {}\n", files.front().string());
            return 1;
        }
        copySeconds = copyWithFsync(files, folder, jobs);
        fs::remove_all(folder);
    }

    BatchProcessor processor(DurudEzovozEngine(), jobs);
    std::int64_t failed = 0;
    // Item i starts when the (i - jobs + 1)-th result frees its slot (items start in input order).
    std::deque<Clock::time_point> slotFreed;
    auto t0 = Clock::now();
    BatchProgressStream stream = processor.processWithProgress(items);
    std::size_t started = 0;
    while (auto progress = stream.next()) {
        auto now = Clock::now();
        if (!progress->latestResult) {
            for (; started < std::min<std::size_t>(jobs, items.size()); ++started)
                slotFreed.push_back(t0);
            continue;
        }
        const BatchResult& r = *progress->latestResult;
        failed += !r.isSuccess();
        double ms = std::chrono::duration<double, std::milli>(now - slotFreed.front()).count();
        slotFreed.pop_front();
        if (started++ < items.size())
            slotFreed.push_back(now);
        nlohmann::ordered_json line;
        line["file"] = r.item.url.string();
        line["ok"] = r.isSuccess();
        line["error"] =
            r.isSuccess() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.errorDescription());
        line["ms"] = std::round(ms * 1000) / 1000;
        fmt::print("{}\n", jsonLine(line));
    }
    double wall = seconds(Clock::now() - t0);

    nlohmann::ordered_json summary;
    summary["files"] = items.size();
    summary["failed"] = failed;
    summary["wall_s"] = std::round(wall * 1000) / 1000;
    summary["peak_rss_mb"] = std::round(peakRSSMegabytes() * 10) / 10;
    if (copySeconds) {
        summary["copy_fsync_s"] = std::round(*copySeconds * 1000) / 1000;
        summary["import_vs_copy"] = std::round(wall / *copySeconds * 100) / 100;
    }
    fmt::print("{}\n", jsonLine({{"summary", summary}}));
    return failed == 0 ? 0 : 1;
}
