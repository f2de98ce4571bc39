// Tag writing through the program's tag-writing environment (run by hand):
//   build/bench/tag_write DIR [--undo] [--bulk [--rounds N]]
// Writes bpm 127.5, "8A" / "A minor", -8.46 LUFS, -0.10 dBTP, grade "B" and transcode false into
// every MP3, M4A, M4B and FLAC below DIR, one file at a time. Before the writes each file is read
// and hashed once (hash_cpu_ms: the floor a verified write is measured against). --bulk writes
// through the bulk coordinator instead, into fresh copies of the files (DIR stays as it is, so a
// folder of untagged files stays one), and in the same run times `cp` then `sync` of the same
// files, and the same seven fields written into copies of them by mutagen with an fsync per file
// and by kid3-cli (an anchor that is not installed is skipped, and the summary says so); the runs
// alternate: cp, kid3-cli, ours, mutagen. --rounds N repeats ours and cp with sync N times, in
// turn first and second, each round on fresh copies, and the summary gives their medians and
// ranges. backup_bytes is what the backups of the run take (of one round).
// --undo then undoes every write (of the last round) and checks that each file is back byte for
// byte.
// The data folder (log database and backups) is a fresh temporary one, never the user's.
// Prints one JSON line per file and a {"summary": {...}} line.
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peakRSSMB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Runs a program; false when it cannot be started or fails.
bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = 0;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool onPath(const std::string& program) {
    return run({"sh", "-c", "command -v " + program + " >/dev/null"});
}

// Copies of `files` in `to` (flat; names made unique by their index), on storage before they are
// returned, so that no writer pays for flushing them.
std::vector<fs::path> copiesOf(const std::vector<fs::path>& files, const fs::path& to) {
    fs::create_directories(to);
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        out.push_back(to / (std::to_string(i) + "-" + files[i].filename().string()));
        fs::copy_file(files[i], out.back());
    }
    run({"sync"});
    return out;
}

// `cp` then `sync` of `files` into a new folder `to`, in seconds; the copies are removed after.
double cpThenSync(const std::vector<fs::path>& files, const fs::path& to) {
    fs::create_directories(to);
    std::vector<std::string> args = {"cp", "--"};
    for (const auto& f : files)
        args.push_back(f.string());
    args.push_back(to.string() + "/");
    const double w0 = wallSeconds();
    if (!run(args))
        fmt::print(stderr, "cp failed\n");
    std::vector<std::string> syncArgs = {"sync", "--"};
    for (const auto& e : fs::directory_iterator(to))
        syncArgs.push_back(e.path().string());
    run(syncArgs);
    const double seconds = wallSeconds() - w0;
    fs::remove_all(to);
    run({"sync"});
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// {"median": …, "min": …, "max": …} of a series of timings.
KestruneSupport::OrderedJson spread(const std::vector<double>& v) {
    KestruneSupport::OrderedJson j;
    j["median"] = median(v);
    j["min"] = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    j["max"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    return j;
}

// The same seven fields through mutagen, each file synced after its save.
constexpr const char* kMutagenScript = R"(import os, sys
import mutagen
from mutagen.id3 import TBPM, TKEY, TXXX
from mutagen.mp4 import MP4FreeForm
fields = {"BPM_FLOAT": "127.50", "CAMELOT": "8A", "LUFS_INTEGRATED": "-8.46", "TRUE_PEAK_DB": "-0.10",
          "GRADE": "B", "TRANSCODE_SUSPECTED": "false"}
for path in sys.argv[1:]:
    f = mutagen.File(path)
    if f.tags is None:
        f.add_tags()
    name = type(f).__name__
    if name == "MP3":
        f.tags.add(TBPM(encoding=3, text="128"))
        f.tags.add(TKEY(encoding=3, text="Am"))
        for k, v in fields.items():
            f.tags.add(TXXX(encoding=3, desc=k, text=v))
    elif name == "FLAC":
        f["BPM"] = "128"
        f["INITIALKEY"] = "Am"
        for k, v in fields.items():
            f[k] = v
    else:
        f.tags["tmpo"] = [128]
        f.tags["----:com.apple.iTunes:initialkey"] = [MP4FreeForm(b"Am")]
        for k, v in fields.items():
            f.tags["----:com.apple.iTunes:" + k] = [MP4FreeForm(v.encode())]
    f.save()
    with open(path, "rb+") as out:
        os.fsync(out.fileno())
)";

std::uintmax_t folderBytes(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    return total;
}

std::vector<fs::path> taggableFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().filename().string().starts_with("."))
            continue;
        const std::string ext = asciiLowercased(e.path().extension().string());
        if (ext == ".mp3" || ext == ".m4a" || ext == ".m4b" || ext == ".flac")
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct FileRun {
    fs::path file;
    std::string contentHash; // the whole file before the write
    double hashCPUms = 0;
    bool ok = false;
    std::string error;
    std::vector<std::string> changed;
    double ms = 0;
    double cpuMS = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} DIR [--undo] [--bulk [--rounds N]]\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::absolute(argv[1]);
    bool undo = false, bulk = false;
    int rounds = 1;
    for (int i = 2; i < argc; ++i) {
        undo = undo || std::string(argv[i]) == "--undo";
        bulk = bulk || std::string(argv[i]) == "--bulk";
        if (std::string(argv[i]) == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    std::string dataTemplate = (fs::temp_directory_path() / "tag-write-bench-XXXXXX").string();
    if (!mkdtemp(dataTemplate.data())) {
        fmt::print(stderr, "cannot make a data folder\n");
        return 1;
    }
    const fs::path data = dataTemplate;
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    fmt::print(stderr, "data folder: {}\n", data.string());

    // The environment as the program builds it, logging into the data folder only: standard
    // output is for the results.
    KestruneSupport::DebugLog debugLog(KestruneSupport::DebugLog::Options{data / "Logs", {}, false});
    auto options = TagWritingEnvironment::Options::standard();
    options.debugLog = &debugLog;
    TagWritingEnvironment env(options);
    if (!env.service()) {
        fmt::print(stderr, "{}\n", env.message());
        return 1;
    }
    const TagWriteRequest request{.bpm = 127.5,
                                  .camelotKey = "8A",
                                  .musicalKey = "A minor",
                                  .lufsIntegrated = -8.46,
                                  .truePeakDB = -0.10,
                                  .qualityGrade = "B",
                                  .transcodeSuspected = false};
    const TagFieldPolicySet policy = toPolicySet(SafetyPreset::recommended);

    std::vector<FileRun> runs;
    double hashCPU = 0;
    for (const auto& f : taggableFiles(dir)) {
        FileRun r;
        r.file = f;
        const double c0 = cpuSeconds();
        r.contentHash = KestruneSupport::sha256HexOfFile(f);
        r.hashCPUms = (cpuSeconds() - c0) * 1000;
        hashCPU += r.hashCPUms / 1000;
        runs.push_back(std::move(r));
    }
    const double baselineRSS = peakRSSMB();

    double kid3Wall = -1, mutagenWall = -1;
    std::vector<double> cpSyncWalls, bulkWalls;
    std::vector<std::string> skipped;
    std::vector<fs::path> originals;
    for (const auto& r : runs)
        originals.push_back(r.file);
    if (bulk) {
        if (onPath("kid3-cli")) {
            const auto files = copiesOf(originals, data / "kid3");
            std::vector<std::string> args = {"kid3-cli",
                                             "-c",
                                             "set bpm 128",
                                             "-c",
                                             "set initialkey Am",
                                             "-c",
                                             "set CAMELOT 8A",
                                             "-c",
                                             "set BPM_FLOAT 127.50",
                                             "-c",
                                             "set LUFS_INTEGRATED -8.46",
                                             "-c",
                                             "set TRUE_PEAK_DB -0.10",
                                             "-c",
                                             "set GRADE B",
                                             "-c",
                                             "set TRANSCODE_SUSPECTED false",
                                             "-c",
                                             "save"};
            for (const auto& f : files)
                args.push_back(f.string());
            const double k0 = wallSeconds();
            if (run(args))
                kid3Wall = wallSeconds() - k0;
            else
                skipped.push_back("kid3-cli failed");
            fs::remove_all(data / "kid3");
        } else {
            skipped.push_back("kid3-cli is not installed");
        }
    }
    // Where the writes go: the files themselves, or (bulk) the round's fresh copies of them.
    std::vector<fs::path> targets = originals;
    double wall = 0, cpu = 0;
    std::uintmax_t backupBytes = 0;
    const auto writeTags = [&] {
        const std::uintmax_t backups0 = env.backupStore() ? folderBytes(env.backupStore()->rootDir()) : 0;
        const double wall0 = wallSeconds();
        const double cpu0 = cpuSeconds();
        if (bulk) {
            std::vector<BulkTagWriteItem> items;
            std::map<fs::path, FileRun*> byFile;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                items.emplace_back(targets[i], request);
                byFile[targets[i]] = &runs[i];
            }
            BulkTagWriteCoordinator coordinator(*env.service(), debugLog);
            auto job = coordinator.write(std::move(items), policy);
            double last = wallSeconds();
            while (auto e = job->events().next()) {
                const double now = wallSeconds();
                if (e->kind == BulkTagWriteProgress::Kind::completed)
                    break;
                FileRun& r = *byFile.at(e->url);
                r.ok = e->kind == BulkTagWriteProgress::Kind::progress;
                r.error = e->reason;
                r.ms = (now - last) * 1000;
                last = now;
            }
        } else {
            for (auto& r : runs) {
                const double w = wallSeconds(), c = cpuSeconds();
                try {
                    r.changed = env.service()->write(request, r.file, policy).receipt.changedFields;
                    r.ok = true;
                } catch (const std::exception& e) {
                    r.error = e.what();
                }
                r.ms = (wallSeconds() - w) * 1000;
                r.cpuMS = (cpuSeconds() - c) * 1000;
            }
        }
        wall = wallSeconds() - wall0;
        cpu = cpuSeconds() - cpu0;
        backupBytes = (env.backupStore() ? folderBytes(env.backupStore()->rootDir()) : 0) - backups0;
    };
    if (!bulk)
        writeTags();
    for (int round = 0; bulk && round < rounds; ++round) {
        const fs::path copies = data / "round";
        fs::remove_all(copies);
        targets = copiesOf(originals, copies);
        double cpSync = 0;
        // In turn first and second, so that neither always finds the other's writes still being
        // flushed or the cache warmed by the other.
        if (round % 2 == 0)
            cpSync = cpThenSync(originals, data / "cp");
        writeTags();
        if (round % 2 == 1)
            cpSync = cpThenSync(originals, data / "cp");
        cpSyncWalls.push_back(cpSync);
        bulkWalls.push_back(wall);
        KestruneSupport::OrderedJson line;
        line["round"] = round;
        line["wall_s"] = wall;
        line["cp_sync_wall_s"] = cpSync;
        line["bulk_over_cp_sync"] = cpSync > 0 ? wall / cpSync : 0;
        line["failed"] = std::count_if(runs.begin(), runs.end(), [](const FileRun& r) { return !r.ok; });
        fmt::print(stderr, "{}\n", line.dump());
    }

    if (bulk) {
        if (run({"python3", "-c", "import mutagen"})) {
            const auto files = copiesOf(originals, data / "mutagen");
            std::vector<std::string> args = {"python3", "-c", kMutagenScript};
            for (const auto& f : files)
                args.push_back(f.string());
            const double m0 = wallSeconds();
            if (run(args))
                mutagenWall = wallSeconds() - m0;
            else
                skipped.push_back("mutagen failed");
            fs::remove_all(data / "mutagen");
        } else {
            skipped.push_back("mutagen is not installed");
        }
    }

    int failed = 0;
    for (const auto& r : runs) {
        failed += r.ok ? 0 : 1;
        KestruneSupport::OrderedJson line;
        line["file"] = KestruneSupport::storedPathText(r.file);
        line["ok"] = r.ok;
        line["changed"] = r.changed;
        line["ms"] = r.ms;
        line["cpu_ms"] = r.cpuMS;
        line["hash_cpu_ms"] = r.hashCPUms;
        if (!r.ok)
            line["error"] = r.error;
        fmt::print("{}\n", line.dump());
    }

    int undone = 0, restored = 0;
    if (undo && env.undoManager()) {
        for (int i = 0; i < static_cast<int>(runs.size()) - failed; ++i) {
            const auto result = env.undoManager()->undoLast();
            if (result.kind != TagUndoManager::UndoResult::Kind::undone) {
                fmt::print(stderr, "undo: {}\n", result.reason);
                break;
            }
            ++undone;
        }
        for (std::size_t i = 0; i < runs.size(); ++i)
            restored +=
                runs[i].ok && KestruneSupport::sha256HexOfFile(targets[i]) == runs[i].contentHash ? 1 : 0;
    }

    KestruneSupport::OrderedJson summary;
    summary["files"] = runs.size();
    summary["failed"] = failed;
    summary["undone"] = undone;
    if (undo)
        summary["restored_byte_for_byte"] = restored;
    summary["wall_s"] = wall;
    summary["cpu_s"] = cpu;
    summary["hash_cpu_s"] = hashCPU;
    summary["peak_rss_mb"] = peakRSSMB();
    summary["baseline_rss_mb"] = baselineRSS;
    summary["backup_bytes"] = backupBytes;
    summary["backup_bytes_per_file"] = runs.empty() ? 0 : backupBytes / runs.size();
    if (bulk) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < bulkWalls.size(); ++i)
            ratios.push_back(cpSyncWalls[i] > 0 ? bulkWalls[i] / cpSyncWalls[i] : 0);
        summary["rounds"] = bulkWalls.size();
        summary["wall_s"] = spread(bulkWalls);
        summary["cp_sync_wall_s"] = spread(cpSyncWalls);
        summary["bulk_over_cp_sync"] = spread(ratios);
        if (kid3Wall >= 0)
            summary["kid3_wall_s"] = kid3Wall;
        if (mutagenWall >= 0)
            summary["mutagen_fsync_wall_s"] = mutagenWall;
        double anchor = -1;
        for (double a : {kid3Wall, mutagenWall})
            if (a >= 0 && (anchor < 0 || a < anchor))
                anchor = a;
        // A verified, undoable write may cost the faster anchor plus two read-and-hash passes.
        if (anchor >= 0)
            summary["goal_wall_s"] = anchor + 2 * hashCPU;
        summary["goal_untagged_wall_s"] = 1.5 * median(cpSyncWalls);
        summary["skipped"] = skipped;
    }
    fmt::print("{}\n", KestruneSupport::OrderedJson{{"summary", summary}}.dump());
    fs::remove_all(data);
    return failed == 0 ? 0 : 1;
}
