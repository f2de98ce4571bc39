// File action throughput, run by hand:
//   build/bench/file_actions SRC DST
// Copies the files of SRC (a file or a folder's files) into DST with the action executor and with
// cp, best of two runs each, then moves the copies to the trash of DST's filesystem (a temporary
// home trash beside DST when it shares DST's filesystem): one set through the file-action job (each
// file checked against its identity first, the outcome recorded in a temporary library), the other
// through the bare executor. Prints {"files", "megabytes", "copy_mb_s", "cp_mb_s", "trash_ms",
// "trash_executor_ms"}. Goals: copy_mb_s at least 90% of cp_mb_s; 1,000 files trashed in under 1 s.
#include "bench/BenchSupport.h"
#include "KestruneCore/Services/FileActions/ActionExecutor.h"
#include "KestruneCore/Services/FileActions/FileActionJob.h"
#include "KestruneCore/Services/Library/PersistenceController.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KestruneCore;
namespace fs = std::filesystem;

using VelmoraBench::secondsOf;

namespace {
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    return out + "'";
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fmt::print(stderr, "usage: file_actions SRC DST\n");
        return 2;
    }
    const fs::path src = fs::absolute(argv[1]), dst = fs::absolute(argv[2]);
    std::vector<Track> tracks;
    double bytes = 0;
    auto add = [&](const fs::path& p) {
        Track t;
        t.id = KestruneSupport::UUID::random();
        t.fingerprint.absolutePath = p.string();
        tracks.push_back(t);
        bytes += static_cast<double>(fs::file_size(p));
    };
    if (fs::is_directory(src)) {
        for (const auto& e : fs::directory_iterator(src))
            if (e.is_regular_file())
                add(e.path());
    } else {
        add(src);
    }
    const double megabytes = bytes / (1024.0 * 1024.0);
    const Trash trash(Trash::Environment{dst / ".bench-data-home", ::getuid()});
    ActionExecutor executor(trash);

    // Best of three each, alternating who goes first, with dirty pages written out before every
    // timed run so that neither pays for the other's writeback.
    double ours = 1e9, theirs = 1e9;
    std::vector<std::string> errors;
    std::string command = "cp";
    for (const Track& t : tracks)
        command.append(" ").append(quoted(t.fingerprint.absolutePath));
    const fs::path mine = dst / "executor", cp = dst / "cp";
    auto runOurs = [&] {
        fs::remove_all(mine);
        ::sync();
        ours = std::min(ours, secondsOf([&] {
                            auto result = executor.execute(
                                FileAction::copyToFolder(mine, ConflictStrategy::skip), tracks);
                            for (const auto& f : result.failures())
                                errors.push_back(*f.error);
                        }));
    };
    command.append(" ").append(quoted(cp.string()));
    auto runCp = [&] {
        fs::remove_all(cp);
        fs::create_directories(cp);
        ::sync();
        theirs = std::min(theirs, secondsOf([&] {
                              if (std::system(command.c_str()) != 0)
                                  errors.push_back("cp failed");
                          }));
    };
    for (int run = 0; run < 3; ++run) {
        if (run % 2) {
            runCp();
            runOurs();
        } else {
            runOurs();
            runCp();
        }
    }
    // The two copy sets are alike: the job trashes one, the bare executor the other.
    auto filesIn = [](const fs::path& folder) {
        std::vector<Track> out;
        for (const auto& e : fs::directory_iterator(folder)) {
            Track t;
            t.id = KestruneSupport::UUID::random();
            t.fingerprint = *FileFingerprint::read(e.path());
            out.push_back(t);
        }
        return out;
    };
    const std::vector<Track> viaJob = filesIn(mine), viaExecutor = filesIn(cp);
    fs::create_directories(dst / ".bench-library");
    PersistenceController store(dst / ".bench-library" / "library.sqlite");
    KestruneSupport::DebugLog log(
        KestruneSupport::DebugLog::Options{dst / ".bench-library" / "logs", {}, false});
    const double trashSeconds = secondsOf([&] {
        auto job = FileActions(&store, trash, log).start(FileAction::moveToTrash(), viaJob);
        while (auto event = job->events().next())
            if (event->kind == FileActionEvent::Kind::finished) {
                for (const auto& f : event->summary.result.failures())
                    errors.push_back(*f.error);
                if (event->summary.recordError)
                    errors.push_back(*event->summary.recordError);
            }
    });
    const double executorSeconds = secondsOf([&] {
        auto result = executor.execute(FileAction::moveToTrash(), viaExecutor);
        for (const auto& f : result.failures())
            errors.push_back(*f.error);
    });
    fmt::print("{{\"files\": {}, \"megabytes\": {:.1f}, \"copy_mb_s\": {:.1f}, \"cp_mb_s\": {:.1f}, "
               "\"trash_ms\": {:.1f}, \"trash_executor_ms\": {:.1f}, "
               "\"errors\": {}}}\n",
               tracks.size(), megabytes, megabytes / ours, megabytes / theirs, trashSeconds * 1000,
               executorSeconds * 1000, errors.size());
    for (const auto& e : errors)
        fmt::print(stderr, "{}\n", e);
    for (const char* leftover : {"executor", "cp", ".bench-data-home", ".bench-library"})
        fs::remove_all(dst / leftover);
    return errors.empty() ? 0 : 1;
}
