// The installed daemon program itself, started the way systemd starts it.

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "KestruneCore/Services/USB/HelperTransport.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace std::chrono_literals;

namespace {

// The starting -1 can come from neither an exit code (0 to 255) nor 128 plus a signal number, so
// it stands apart from anything waitFor() reports.
struct Exit {
    int status = -1;
    std::string stderrText;
};

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// for text in it.
std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts the daemon with `listenFd` as fd 3 and LISTEN_FDS/LISTEN_PID naming it (or, with -1,
// with no socket at all), its standard error going to `stderrFile`.
pid_t startDaemon(int listenFd, const fs::path& stderrFile) {
    const pid_t pid = ::fork();
    // The parent returns here, and so does a failed fork with -1. Below this point only the child
    // runs, and it has to end in execve or _exit; returning would run the remaining tests twice.
    if (pid != 0)
        return pid;
    const int err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, STDERR_FILENO);
    char fds[32] = "LISTEN_FDS=1";
    char pidText[48];
    // LISTEN_PID must hold the child's own pid, so the text is built after the fork; execve keeps
    // that pid.
    std::snprintf(pidText, sizeof pidText, "LISTEN_PID=%d", static_cast<int>(::getpid()));
    char* withSocket[] = {fds, pidText, nullptr};
    // An empty environment instead of the inherited one, so a LISTEN_FDS set around the test run
    // cannot reach the daemon.
    char* none[] = {nullptr};
    // dup2 gives a copy without close-on-exec but changes nothing when listenFd is already 3; the
    // fcntl clears the flag in that case too.
    if (listenFd >= 0) {
        ::dup2(listenFd, 3);
        ::fcntl(3, F_SETFD, 0);
    }
    char* argv[] = {const_cast<char*>(VELMORA_HELPER_DAEMON), nullptr};
    ::execve(VELMORA_HELPER_DAEMON, argv, listenFd >= 0 ? withSocket : none);
    ::_exit(127);
}

Exit waitFor(pid_t pid, const fs::path& stderrFile) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal maps to 128 plus its number, so SIGTERM (15) gives 143. The log is read
    // after waitpid, when the child can write no more.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(stderrFile)};
}

// Writes the length as four bytes, highest first: 300 becomes 00 00 01 2c. It is passed apart from
// the payload so that a frame can lie about its size.
std::string framed(const std::string& payload, std::uint32_t announced) {
    std::string f = {static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                     static_cast<char>(announced >> 8), static_cast<char>(announced)};
    return f + payload;
}

} // namespace

TEST(Daemon, RefusesToRunWithoutASocketFromSystemd) {
    VelmoraTest::TempDir dir;
    const auto err = dir / "stderr";
    const Exit e = waitFor(startDaemon(-1, err), err);
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.stderrText.find("no socket was passed (LISTEN_FDS is not set for this process)"),
              std::string::npos)
        << e.stderrText;
}

// The test program is not the installed Velmora: the daemon refuses it before reading its
// request, runs no tool, and keeps serving the next connection.
TEST(Daemon, RefusesAForeignCallerBeforeReadingItsRequest) {
    VelmoraTest::TempDir dir;
    const fs::path socketPath = dir / "helper.sock";
    const auto err = dir / "stderr";
    KestruneSupport::UniqueFd listener = VelmoraTest::listenOnSocket(socketPath);
    const pid_t daemon = startDaemon(listener.get(), err);
    ASSERT_GT(daemon, 0);

    const std::string request =
        R"({"op":"format","bsdName":"sdz","filesystem":"fat32","volumeName":"DJSET1","clusterSizeBytes":0})";
    // A valid request, a huge announced length with no body, and bytes that are no frame must all
    // end alike, since the caller is judged before its bytes are.
    const std::vector<std::string> attempts = {framed(request, static_cast<std::uint32_t>(request.size())),
                                               framed("", 0x7fffffff), "\xff\xfe garbage"};
    for (const auto& bytes : attempts) {
        KestruneSupport::UniqueFd c = connectToHelper(socketPath, std::chrono::steady_clock::now() + 10s);
        ::send(c.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        try {
            readHelperMessage(c.get(), std::chrono::steady_clock::now() + 60s);
            ADD_FAILURE() << "the daemon answered a caller it should have refused";
        } catch (const HelperTransportError& e) {
            EXPECT_EQ(e.kind(), HelperTransportError::Kind::closed) << e.what();
        }
    }
    // With WNOHANG, waitpid gives 0 while the child still runs. An exited daemon would be reaped
    // here and give its pid instead.
    EXPECT_EQ(::waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon did not survive its callers";
    ::kill(daemon, SIGTERM);
    const Exit e = waitFor(daemon, err);

    // The refusals and the daemon's survival are already checked by now; only the checks on log
    // text are skipped.
    if (fs::exists("/run/systemd/journal/socket"))
        GTEST_SKIP()
            << "journald runs here, so the daemon's lines went to the journal, not to standard error";
    const std::string pid = std::to_string(::getpid());
    EXPECT_NE(e.stderrText.find("shouldAcceptNewConnection \u2014 pid=" + pid), std::string::npos)
        << e.stderrText;
    EXPECT_NE(e.stderrText.find("validateClient: executable check failed (pid=" + pid + ")"),
              std::string::npos);
    EXPECT_NE(e.stderrText.find("REJECTED connection pid=" + pid + " \u2014 caller check did not pass"),
              std::string::npos);
    EXPECT_EQ(e.stderrText.find("connection accepted"), std::string::npos);
    EXPECT_EQ(e.stderrText.find("runProcess"), std::string::npos);
    EXPECT_EQ(e.stderrText.find("format:"), std::string::npos);
}
