#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"
#include "KestruneCore/Services/Tagging/TagUndoManager.h"
#include "KestruneCore/Services/Tagging/TagWriteRecovery.h"
#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneCore/Services/Tagging/Writers/FLACTagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/M4ATagWriter.h"
#include "KestruneCore/Services/Tagging/Writers/MP3TagWriter.h"
#include "KestruneSupport/UniqueFd.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Tag writes killed at random moments, then the program started again: every file is the one
// before the write or the one the write makes, every write that reached a file can be undone to the
// byte, and no working file is left beside the music. A write is of one file, or of every file of a
// folder in one bulk job, where one file is placed while the next is written. A failure prints the seed;
// setting VELMORA_KILL_SEED to it replays the same formats and kill delays.
namespace {

// Analysis values over tags that already hold other ones: what a DJ writes again after a new
// analysis.
const TagWriteRequest kFirstWrite{
    .bpm = 120.0, .camelotKey = "5A", .musicalKey = "Cm", .lufsIntegrated = -9.1};
const TagWriteRequest kKilledWrite{.bpm = 127.5,
                                   .camelotKey = "8A",
                                   .musicalKey = "Am",
                                   .lufsIntegrated = -8.46,
                                   .truePeakDB = -0.3,
                                   .qualityGrade = "B"};

// The tag-writing services as the program composes them, over a data folder of their own.
struct Services {
    explicit Services(const fs::path& data)
        : debugLog(KestruneSupport::DebugLog::Options{data / "Logs", {}, false}),
          database(data / "library.sqlite"), log(database.dbPool()),
          backups(std::make_shared<TagBackupStore>(data / "TagBackups", debugLog)),
          service({std::make_shared<MP3TagWriter>(backups), std::make_shared<M4ATagWriter>(backups),
                   std::make_shared<FLACTagWriter>(backups)},
                  &log, debugLog),
          undo(
              log, *backups,
              [this](const fs::path& url, const fs::path& at) { return service.audioHash(url, at); },
              debugLog) {}

    KestruneSupport::DebugLog debugLog;
    PersistenceController database;
    TagWriteLogRepository log;
    std::shared_ptr<TagBackupStore> backups;
    TagWritingService service;
    TagUndoManager undo;
};

// One file of a format's folder: how ffmpeg makes it and whether a write went before the one
// that is killed (then the new tag fits the old one's room and goes in place).
struct Fixture {
    std::string name;
    std::string ffmpegArgs;
    bool writtenBefore;
};

struct Format {
    std::string kind;
    std::vector<Fixture> files;
};

// The write that is killed may also be of every file of the format's folder, in one bulk job.
const Fixture kEveryFile{"every file in one job", "", false};

const std::vector<Format>& formats() {
    static const std::vector<Format> all{
        {"mp3", {{"fresh.mp3", "", false}, {"tagged.mp3", "", true}}},
        {"m4a",
         {{"fresh.m4a", "", false},
          {"tagged.m4a", "", true},
          {"faststart.m4a", "-movflags +faststart", true}}},
        {"flac", {{"fresh.flac", "", false}, {"tagged.flac", "", true}}},
    };
    return all;
}

struct Versions {
    Bytes before;
    Bytes written;
};

struct Tally {
    int kills = 0;
    // Of them, kills of a bulk job.
    int jobKills = 0;
    int finishedFirst = 0;
    // What the killed write's file was after recovery.
    int foundBefore = 0;
    int foundWritten = 0;
    int undone = 0;
    // What the recovery found to do.
    int rolledBack = 0;
    int workFilesRemoved = 0;
};

std::vector<fs::path> strayNames(const fs::path& folder, const std::vector<Fixture>& files) {
    std::vector<fs::path> out;
    for (const auto& name : VelmoraTest::folderNames(folder)) {
        bool known = false;
        for (const auto& f : files)
            known = known || f.name == name;
        if (!known)
            out.emplace_back(name);
    }
    return out;
}

class KillRun {
public:
    KillRun(const fs::path& work, const fs::path& music) : work_(work), music_(music) {}

    // Makes every format's files and the versions a write of them must leave.
    void prepare() {
        const fs::path made = work_ / "made";
        fs::create_directories(made);
        Services services(work_ / "prepare-data");
        for (const auto& format : formats()) {
            for (const auto& fixture : format.files) {
                const fs::path dir = made / fixture.name;
                fs::create_directories(dir);
                const fs::path file = VelmoraTest::makeTaggable(dir, format.kind, fixture.ffmpegArgs, 1.0);
                if (fixture.writtenBefore)
                    services.service.write(kFirstWrite, file, TagFieldPolicySet::djDefaults());
                Versions v;
                v.before = VelmoraTest::readBytes(file);
                services.service.write(kKilledWrite, file, TagFieldPolicySet::djDefaults());
                v.written = VelmoraTest::readBytes(file);
                ASSERT_NE(v.written, v.before) << fixture.name;
                // The same write of the same bytes must make the same file, or "the written
                // version" would mean nothing.
                VelmoraTest::writeBytes(file, v.before);
                services.service.write(kKilledWrite, file, TagFieldPolicySet::djDefaults());
                ASSERT_EQ(VelmoraTest::readBytes(file), v.written)
                    << fixture.name << " written twice differs";
                versions_[fixture.name] = std::move(v);
            }
        }
    }

    // Kills `kills` writes spread evenly over the formats, a file of the format and the delay
    // drawn from `seed` each time. The formats' writes run side by side, as programs of their own
    // (each with its own data folder), and are checked once all of them are over.
    void run(int kills, std::uint64_t seed) {
        std::mt19937_64 random(seed);
        std::map<std::string, std::chrono::microseconds> span;
        const auto spanKey = [](const Format& format, const Fixture& fixture) {
            return format.kind + "/" + fixture.name;
        };
        // How long each write takes undisturbed, beside the other formats' writes as in the rounds:
        // the window the kill moments are drawn from.
        for (std::size_t i = 0;; ++i) {
            std::vector<Child> children;
            for (const auto& format : formats()) {
                if (i <= format.files.size()) {
                    reset(format);
                    children.push_back(start(format, i < format.files.size() ? format.files[i] : kEveryFile,
                                             std::chrono::hours(1)));
                }
            }
            if (children.empty())
                break;
            go(children);
            finish(children);
            for (const Child& child : children) {
                ASSERT_FALSE(child.killed);
                span[spanKey(*child.format, *child.fixture)] = child.ran;
                check(*child.format, *child.fixture, /*killed=*/false);
            }
        }
        std::map<std::string, int> quota;
        for (std::size_t i = 0; i < formats().size(); ++i)
            quota[formats()[i].kind] = kills / static_cast<int>(formats().size()) +
                                       (static_cast<int>(i) < kills % static_cast<int>(formats().size()));
        for (int round = 0; round < kills * 2; ++round) {
            std::vector<Child> children;
            for (const auto& format : formats()) {
                if (tallies_[format.kind].kills >= quota[format.kind])
                    continue;
                const std::size_t pick =
                    std::uniform_int_distribution<std::size_t>(0, format.files.size())(random);
                const Fixture& fixture = pick < format.files.size() ? format.files[pick] : kEveryFile;
                // A little past the undisturbed time, so that the end of the write is reached too.
                const auto window = span[spanKey(format, fixture)].count() * 11 / 10 + 1;
                const auto delay =
                    std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, window)(random));
                reset(format);
                children.push_back(start(format, fixture, delay));
            }
            if (children.empty())
                return;
            go(children);
            finish(children);
            for (const Child& child : children) {
                SCOPED_TRACE(fmt::format("{}: {} killed after {} us (round {}, seed {})", child.format->kind,
                                         child.fixture->name, child.delay.count(), round, seed));
                check(*child.format, *child.fixture, child.killed);
                if (!child.killed) { // the machine is faster now than when the time was taken
                    auto& taken = span[spanKey(*child.format, *child.fixture)];
                    taken = (taken * 3 + child.ran) / 4;
                }
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }

    const std::map<std::string, Tally>& tallies() const { return tallies_; }

private:
    // A process that opens the services as the program does and writes one file, to be killed
    // `delay` after it starts writing (unless it finishes first).
    struct Child {
        const Format* format = nullptr;
        const Fixture* fixture = nullptr;
        std::chrono::microseconds delay{};
        pid_t pid = -1;
        std::chrono::steady_clock::time_point started;
        std::shared_ptr<KestruneSupport::UniqueFd> go;
        bool reaped = false;
        bool killed = false;
        std::chrono::microseconds ran{};
    };

    fs::path data(const Format& format) const { return work_ / ("data-" + format.kind); }

    // The format's folder holds its files as before the write; the backups of earlier rounds go.
    void reset(const Format& format) {
        const fs::path folder = music_ / format.kind;
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& fixture : format.files)
            VelmoraTest::writeBytes(folder / fixture.name, versions_.at(fixture.name).before);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data(format) / "TagBackups", ec))
            if (e.path().extension() == ".bak")
                fs::remove(e.path());
    }

    // Returns once the child has opened the services; it writes when `go` is called.
    Child start(const Format& format, const Fixture& fixture, std::chrono::microseconds delay) {
        Child child;
        child.format = &format;
        child.fixture = &fixture;
        child.delay = delay;
        int ready[2], go[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
        child.pid = ::fork();
        if (child.pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            int status = 0;
            try {
                Services services(data(format));
                char byte = 1;
                if (::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1)
                    ::_exit(3);
                if (&fixture == &kEveryFile) {
                    std::vector<BulkTagWriteItem> items;
                    for (const auto& file : format.files)
                        items.emplace_back(music_ / format.kind / file.name, kKilledWrite);
                    BulkTagWriteCoordinator coordinator(services.service, services.debugLog);
                    auto job = coordinator.write(std::move(items), TagFieldPolicySet::djDefaults());
                    while (auto e = job->events().next()) {
                        if (e->kind == BulkTagWriteProgress::Kind::failed) {
                            std::cerr << "the write of " << e->url << " failed: " << e->reason << std::endl;
                            status = 2;
                        }
                    }
                } else {
                    services.service.write(kKilledWrite, music_ / format.kind / fixture.name,
                                           TagFieldPolicySet::djDefaults());
                }
            } catch (const std::exception& e) {
                std::cerr << "the write failed: " << e.what() << std::endl;
                status = 2;
            }
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(go[0]);
        KestruneSupport::UniqueFd readyFd(ready[0]);
        child.go = std::make_shared<KestruneSupport::UniqueFd>(go[1]);
        char byte = 0;
        EXPECT_EQ(::read(readyFd.get(), &byte, 1), 1) << "the child could not open the services";
        return child;
    }

    // Lets every child write at the same moment: the delays count from there.
    static void go(std::span<Child> children) {
        const auto now = std::chrono::steady_clock::now();
        for (Child& child : children) {
            const char byte = 1;
            EXPECT_EQ(::write(child.go->get(), &byte, 1), 1);
            child.started = now;
        }
    }

    // Waits for the children, killing each that is still writing when its delay is over.
    void finish(std::span<Child> children) {
        for (std::size_t left = children.size(); left > 0;) {
            for (Child& child : children) {
                if (child.reaped)
                    continue;
                int status = 0;
                pid_t done = ::waitpid(child.pid, &status, WNOHANG);
                const auto now = std::chrono::steady_clock::now();
                if (done == 0 && now >= child.started + child.delay) {
                    ::kill(child.pid, SIGKILL);
                    done = ::waitpid(child.pid, &status, 0);
                }
                if (done != child.pid)
                    continue;
                child.reaped = true;
                --left;
                child.ran = std::chrono::duration_cast<std::chrono::microseconds>(now - child.started);
                Tally& tally = tallies_[child.format->kind];
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                    child.killed = true;
                    ++tally.kills;
                    tally.jobKills += child.fixture == &kEveryFile ? 1 : 0;
                } else {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                        << "the child failed: " << status;
                    ++tally.finishedFirst;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // The program started again: recovery as at start-up, then every file and every undo checked.
    void check(const Format& format, const Fixture& target, bool killed) {
        Tally& tally = tallies_[format.kind];
        const fs::path folder = music_ / format.kind;
        Services services(data(format));
        tally.rolledBack += services.backups->journal().settleAll();
        tally.workFilesRemoved += removeWorkFilesOfRecentWrites(services.log, services.debugLog);

        EXPECT_EQ(strayNames(folder, format.files), std::vector<fs::path>{}) << "left after recovery";
        EXPECT_EQ(services.backups->journal().pendingEntries(), 0) << "journal entries left after recovery";
        for (const auto& fixture : format.files) {
            const Bytes now = VelmoraTest::readBytes(folder / fixture.name);
            const Versions& v = versions_.at(fixture.name);
            if (&target != &kEveryFile && fixture.name != target.name) {
                EXPECT_EQ(now, v.before) << fixture.name << " changed by the write of another file";
            } else if (!killed) {
                EXPECT_EQ(now, v.written) << fixture.name << " not written by a write that finished";
            } else if (now == v.before) {
                ++tally.foundBefore;
            } else if (now == v.written) {
                ++tally.foundWritten;
            } else {
                ADD_FAILURE() << fixture.name << " is neither the file before the write nor the written one ("
                              << now.size() << " bytes; before " << v.before.size() << ", written "
                              << v.written.size() << ")";
            }
        }

        // Undo reaches every write that may have touched a file, newest first.
        for (int guard = 0; guard < 20; ++guard) {
            const auto result = services.undo.undoLast();
            if (result.kind == TagUndoManager::UndoResult::Kind::nothingToUndo)
                break;
            EXPECT_EQ(result.kind, TagUndoManager::UndoResult::Kind::undone) << result.reason;
            ++tally.undone;
        }
        for (const auto& fixture : format.files)
            EXPECT_EQ(VelmoraTest::readBytes(folder / fixture.name), versions_.at(fixture.name).before)
                << fixture.name << " not restored by undo";
        EXPECT_EQ(strayNames(folder, format.files), std::vector<fs::path>{}) << "left after undo";
    }

    fs::path work_;
    fs::path music_;
    std::map<std::string, Versions> versions_;
    std::map<std::string, Tally> tallies_;
};

std::uint64_t seedForRun() {
    if (const char* given = std::getenv("VELMORA_KILL_SEED"))
        return std::strtoull(given, nullptr, 10);
    return std::random_device()();
}

void report(const KillRun& run, std::uint64_t seed) {
    std::cout << "seed " << seed << " (VELMORA_KILL_SEED replays it)\n";
    for (const auto& [kind, t] : run.tallies())
        std::cout << fmt::format("{}: {} kills, {} of bulk jobs ({} writes finished first); recovery rolled "
                                 "back {} in-place writes and removed {} working files; a killed write's "
                                 "file was found as before {} times, as written {} times; {} writes "
                                 "undone\n",
                                 kind, t.kills, t.jobKills, t.finishedFirst, t.rolledBack, t.workFilesRemoved,
                                 t.foundBefore, t.foundWritten, t.undone);
}

TEST(TagWriteKills, EveryFileIsOldOrWrittenAndEveryWriteUndoable) {
    const std::uint64_t seed = seedForRun();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    VelmoraTest::TempDir dir;
    KillRun run(dir.path(), dir / "music");
    ASSERT_NO_FATAL_FAILURE(run.prepare());
    run.run(200, seed);
    report(run, seed);
    int kills = 0;
    for (const auto& [kind, t] : run.tallies()) {
        kills += t.kills;
        EXPECT_GT(t.kills, 0) << kind;
        EXPECT_GT(t.jobKills, 0) << kind;
    }
    EXPECT_EQ(kills, 200);
}

// A USB stick as DJs carry it: no unnamed working files, renames and syncs through FUSE.
TEST(TagWriteKills, OnExFATThroughFUSE) {
    const std::uint64_t seed = seedForRun();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    VelmoraTest::TempDir dir;
    std::string whyNot;
    auto stick = VelmoraTest::ScratchMount::exfatFuse(dir / "stick", dir / "stick.img", whyNot);
    if (!stick) {
        GTEST_SKIP() << "no exFAT volume through FUSE here: " << whyNot;
    }
    KillRun run(dir.path(), stick->path() / "music");
    ASSERT_NO_FATAL_FAILURE(run.prepare());
    run.run(60, seed);
    report(run, seed);
    int kills = 0;
    for (const auto& [kind, t] : run.tallies())
        kills += t.kills;
    EXPECT_EQ(kills, 60);
}

} // namespace
