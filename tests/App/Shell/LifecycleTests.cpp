#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "App/Shell/SingleInstance.h"
#include "KestruneSupport/AppIdentity.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/HeldFilesVolume.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualDisplay.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// The program's own folders (data, settings, runtime) in a folder of the test, so that the user's
// library is never touched and each test is a first launch.
struct Home {
    VelmoraTest::TempDir dir;
    Home() {
        // The one-time offer to enable the format helper would stand over the window: it has been made.
        fs::create_directories(dir / "config/org.velmora");
        std::ofstream(dir / "config/org.velmora/org.velmora.Velmora.conf")
            << "[General]\ndidOfferFormatHelperApprovalOnLaunch=true\n";
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
    }
    fs::path data() const { return dir / "data/org.velmora.Velmora"; }
    fs::path runtime() const { return dir / "runtime"; }
    fs::path errors() const { return dir / "stderr.txt"; }
    // The window's start-up has run (its first turn of the event loop, the tabs' first loads): a
    // close then finds the program with nothing running, as the quit tests mean it.
    bool awaitStartUp(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = errorText();
            if (text.find("install identity bootstrapped") != std::string::npos &&
                text.find("refresh end") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string errorText() const {
        std::ifstream in(errors());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The program run as a child on the virtual display; killed when the test leaves it running.
class Launch {
public:
    Launch(const Home& home, const VelmoraTest::VirtualDisplay& display, std::vector<std::string> arguments) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // The font cache stays the machine's: building one for a fresh home takes half a minute.
        if (!env.contains("XDG_CACHE_HOME") && env.contains("HOME"))
            env["XDG_CACHE_HOME"] = env["HOME"] + "/.cache";
        env.erase("WAYLAND_DISPLAY");
        // The child is judged by its end; its leaks are the widget tests' business (the system
        // libraries' own are suppressed only there).
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = display.name();
        env["HOME"] = home.dir.path().string();
        env["XDG_DATA_HOME"] = (home.dir / "data").string();
        env["XDG_CONFIG_HOME"] = (home.dir / "config").string();
        env["XDG_RUNTIME_DIR"] = home.runtime().string();
        std::vector<std::string> entries;
        for (const auto& [key, value] : env)
            entries.push_back(key + "=" + value);
        arguments.insert(arguments.begin(), VELMORA_APP_BINARY);
        const std::string errors = home.errors().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv, envp;
            for (auto& a : arguments)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : entries)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            // The debug log's lines come on standard output: both go to the file.
            if (FILE* f = std::fopen(errors.c_str(), "a")) {
                ::dup2(::fileno(f), 1);
                ::dup2(::fileno(f), 2);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Launch() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // The main thread's time on a processor and waiting for one, from the scheduler's own account
    // (readable until the process is reaped, so also once it has ended).
    struct ProcessorTime {
        double running = 0;
        double queued = 0;
    };
    std::optional<ProcessorTime> mainThreadTime() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
        double runningNs = 0, queuedNs = 0;
        if (!(in >> runningNs >> queuedNs))
            return std::nullopt;
        return ProcessorTime{runningNs / 1e9, queuedNs / 1e9};
    }

    // Whether the process has ended within `limit`, leaving it unreaped so that its account can
    // still be read.
    bool awaitEnd(std::chrono::milliseconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (true) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The exit status once the process has ended, within `limit`; nothing while it still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else if (Clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How long the program's main thread was held after the window's close button was pressed: the
// time from the press to the process's end, less the time that thread ran or stood ready to run.
// What is left is the time it waited (on a thread, a timer, a reply, the disk). A loaded machine
// stretches the whole but hardly this part, so these tests hold the program to its waiting and
// not the machine to its speed.
std::optional<double> closeAndTimeWaiting(const VelmoraTest::VirtualDisplay& display, Launch& app,
                                          std::chrono::milliseconds limit) {
    const auto before = app.mainThreadTime();
    const auto pressed = Clock::now();
    if (!before || !display.requestClose("Velmora") || !app.awaitEnd(limit))
        return std::nullopt;
    const double wall = secondsSince(pressed);
    const auto after = app.mainThreadTime();
    app.waitFor(0ms);
    if (!after)
        return std::nullopt;
    return wall - (after->running - before->running) - (after->queued - before->queued);
}

#define SKIP_WITHOUT(display)                                                                                \
    if (!(display).ok())                                                                                     \
    GTEST_SKIP() << "no virtual display: " << (display).whyNot()

} // namespace

// With nothing running, closing the window ends the program at once: it waits for nothing (no
// thread's end, no timer). Idle, the main thread waits 0.05-0.15 s of a 0.2 s quit (closing the
// library, the X server's replies); ten of these tests side by side stretch that to 0.4-0.8 s, so the
// bound is 1 s, still well under the 1.8-2.3 s of a quit that waited for its workers.
TEST(Lifecycle, QuitWithNothingRunningIsImmediate) {
    VelmoraTest::VirtualDisplay display;
    SKIP_WITHOUT(display);
    Home home;
    Launch app(home, display, {});
    ASSERT_TRUE(display.awaitWindow("Velmora", 60s)) << home.errorText();
    ASSERT_TRUE(home.awaitStartUp(60s)) << home.errorText();
    const auto waiting = closeAndTimeWaiting(display, app, 60s);
    ASSERT_TRUE(waiting) << "the program did not end after its window was closed\n" << home.errorText();
    RecordProperty("waiting_s", std::to_string(*waiting));
    EXPECT_LT(*waiting, 1.0) << home.errorText();
}

// A scan stuck on a mount that never answers does not hold the program: it ends within 2 s of the
// window's close (the scanner gives its workers a second, then leaves the stuck one to the process's
// exit), and the next launch is the user's instance, not refused as one that does not answer. Idle,
// the main thread waits 1.1-1.2 s; under load the bound allows the same half second as above.
TEST(Lifecycle, AScanStuckOnAHungMountDoesNotHoldTheProgram) {
    VelmoraTest::HeldFilesVolume volume;
    if (!volume.ok())
        GTEST_SKIP() << "no held-files volume: " << volume.whyNot();
    VelmoraTest::VirtualDisplay display;
    SKIP_WITHOUT(display);
    const fs::path held = volume.add("held.mp3", std::string(20000, 'x'));
    Home home;
    {
        Launch app(home, display, {"--add-folder", held.parent_path().string(), "--scan"});
        ASSERT_TRUE(display.awaitWindow("Velmora", 60s)) << home.errorText();
        ASSERT_TRUE(home.awaitStartUp(60s)) << home.errorText();
        ASSERT_TRUE(volume.awaitWaiting(1, 60s)) << "the scan never reached the held file\n"
                                                 << home.errorText();
        const auto waiting = closeAndTimeWaiting(display, app, 60s);
        ASSERT_TRUE(waiting) << "the program was still running a minute after its window was closed\n"
                             << home.errorText();
        RecordProperty("waiting_s", std::to_string(*waiting));
        EXPECT_LT(*waiting, 2.5) << home.errorText();
    }
    VelmoraTest::ensureQtApplication();
    SingleInstance next(QString::fromLatin1(KestruneSupport::kAppID),
                        QString::fromStdString(home.runtime().string()));
    EXPECT_TRUE(next.claimOrHandOver({}));
}

namespace {

std::size_t scanLogsIn(const Home& home) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.data() / "Logs", ec))
        count += entry.path().filename().string().rfind("scan-", 0) == 0;
    return count;
}

} // namespace

// A folder given with --add-folder that cannot be kept is said to be so, and --scan then scans
// nothing: not the folder selected before, in its place.
TEST(Lifecycle, AFolderThatCannotBeAddedIsNotReplacedByAnother) {
    VelmoraTest::VirtualDisplay display;
    SKIP_WITHOUT(display);
    Home home;
    const fs::path music = home.dir / "Music";
    fs::create_directories(music);
    {
        Launch first(home, display,
                     {"--add-folder", music.string(), "--screenshot", (home.dir / "1.png").string()});
        ASSERT_EQ(first.waitFor(120s), 0) << home.errorText();
    }
    const std::size_t scansBefore = scanLogsIn(home);
    const fs::path missing = home.dir / "No Such Folder";
    Launch second(
        home, display,
        {"--add-folder", missing.string(), "--scan", "--screenshot", (home.dir / "2.png").string()});
    EXPECT_EQ(second.waitFor(120s), 1) << home.errorText();
    EXPECT_NE(home.errorText().find("could not add the folder " + missing.string()), std::string::npos)
        << home.errorText();
    EXPECT_EQ(scanLogsIn(home), scansBefore) << "a scan ran";
    EXPECT_TRUE(fs::exists(home.dir / "2.png"));
}

// A scripted run whose scan ends in a failure (the track table is damaged) still takes its picture
// and quits.
TEST(Lifecycle, AScriptedRunQuitsWhenItsScanFails) {
    VelmoraTest::VirtualDisplay display;
    SKIP_WITHOUT(display);
    Home home;
    const fs::path music = home.dir / "Music";
    fs::create_directories(music);
    {
        Launch first(home, display,
                     {"--add-folder", music.string(), "--screenshot", (home.dir / "1.png").string()});
        ASSERT_EQ(first.waitFor(120s), 0) << home.errorText();
    }
    ASSERT_EQ(VelmoraTest::runCommand("sqlite3 " +
                                      VelmoraTest::shellQuote((home.data() / "library.sqlite").string()) +
                                      " 'PRAGMA foreign_keys=OFF; DROP TABLE track;'"),
              0);
    Launch damaged(home, display, {"--scan", "--screenshot", (home.dir / "2.png").string()});
    EXPECT_TRUE(damaged.waitFor(120s)) << "the run never quit\n" << home.errorText();
    EXPECT_TRUE(fs::exists(home.dir / "2.png"));
}
