/*
 * Runs one external tool to its end and returns its exit code with bounded text output. runProcess
 * ties three pipes to the child's standard streams, then one poll loop feeds the input and drains
 * both outputs together, so neither side can block the other. It then waits for the exit under the
 * same deadline. Output passes through keepBounded as it arrives and through asUTF8 once at the
 * end.
 */
#include "VelmoraFormatHelper/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneSupport/Unicode.h"
#include "KestruneSupport/UniqueFd.h"

extern char** environ;

namespace VelmoraFormatHelper {

using KestruneSupport::UniqueFd;

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the tools that other threads start. The copies
    // that dup2 makes for the child do not carry the flag, so its standard streams stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Keeps the first `kProcessOutputMaxBytes` of a stream and drops the rest, so a chatty tool can
// neither block on a full pipe nor grow the daemon.
void keepBounded(std::string& out, const char* data, std::size_t size) {
    // With 8190 bytes kept and 4096 arriving, only 2 are appended. The caller has already read the
    // rest, which is what keeps the pipe moving.
    if (out.size() < kProcessOutputMaxBytes)
        out.append(data, std::min(size, kProcessOutputMaxBytes - out.size()));
}

// The collected bytes as UTF-8: a cut at the limit drops the partial character; any other
// invalid sequence empties the text.
std::string asUTF8(std::string bytes) {
    // Only a text of exactly the limit can have been cut. If it ends in E2 82, the loop steps back
    // over 82, finds the lead byte E2 and drops both.
    if (bytes.size() == kProcessOutputMaxBytes) {
        std::size_t end = bytes.size();
        std::size_t back = 0;
        while (end > 0 && back < 4 && (static_cast<unsigned char>(bytes[end - 1]) & 0xC0) == 0x80) {
            --end;
            ++back;
        }
        if (end > 0 && static_cast<unsigned char>(bytes[end - 1]) >= 0xC0)
            bytes.resize(end - 1);
    }
    return KestruneSupport::isValidUTF8(bytes) ? bytes : std::string();
}

// The first `count` characters of a UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        // Takes one lead byte and then its continuation bytes (10xxxxxx), so a two-byte character
        // counts as one and is never split.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args)
        text += " " + a;
    return text;
}

} // namespace

ProcessResult runProcess(HelperLog& log, const std::string& executable, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeLimit, std::string_view input) {
    log.write("runProcess: " + executable + joined(args));

    ProcessResult result;
    Pipe in = makePipe(), out = makePipe(), err = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The tool starts with default signal handling, whatever the daemon ignores (SIGPIPE).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    // A child inherits the signal mask, so it is given an empty one whatever the calling thread
    // blocks.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The pointers borrow from executable and args, which outlive the spawn. The list must end
    // with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and does not search PATH, so
    // executable has to be a path.
    const int spawnError =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        result.standardError = fmt::format("Could not start {}: {}", executable, std::strerror(spawnError));
        log.write("runProcess: could not start " + executable + ": " + std::strerror(spawnError));
        return result;
    }
    // The parent must drop the child's ends. If it kept a write end open, the reads below would
    // never see end of file and each run would last until the time limit.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // Without input the tool sees end of file at once. With input the pipe must not block: a write
    // larger than its free space would stop the draining of the outputs while the tool waits for
    // exactly that.
    if (input.empty())
        in.write.reset();
    else
        ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    std::string collected[2];
    std::size_t inputDone = 0;
    bool timedOut = false;
    while (out.read || err.read) {
        // poll skips entries with a negative descriptor, so a stream that is already closed can
        // stay in its slot.
        pollfd fds[3] = {
            {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}, {in.write.get(), POLLOUT, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, INT32_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not only POLLIN: a closed pipe may report just a hangup, and the
            // read then returns 0 and closes our end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0)
                keepBounded(collected[i], buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                (i == 0 ? out.read : err.read).reset();
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t put = ::write(in.write.get(), input.data() + inputDone, input.size() - inputDone);
            if (put > 0)
                inputDone += static_cast<std::size_t>(put);
            // A tool that stops reading early gets no more; its own outcome tells what happened.
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || inputDone == input.size())
                in.write.reset();
        }
    }
    in.write.reset();

    // A tool that closed its output may still be running: the time limit holds until it exits.
    int status = 0;
    for (;;) {
        // Once the tool has been killed the wait may block, because SIGKILL cannot be ignored.
        // Until then it checks every 5 ms, so the deadline still applies.
        const pid_t done = ::waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        } else if (done == 0) {
            ::poll(nullptr, 0, 5);
        }
    }
    result.standardOutput = asUTF8(std::move(collected[0]));
    // After a timeout the reason replaces whatever the tool wrote to standard error, while the
    // standard output gathered so far is kept.
    if (timedOut) {
        result.exitCode = -1;
        result.standardError = fmt::format("{} did not finish within {:g} s and was stopped.", executable,
                                           static_cast<double>(timeLimit.count()) / 1000.0);
    } else {
        // A tool ended by signal 15 gives 128 + 15 = 143.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.standardError = asUTF8(std::move(collected[1]));
    }
    log.write(fmt::format("runProcess: exit={} stdout={} stderr={}", result.exitCode,
                          firstCharacters(result.standardOutput, 200),
                          firstCharacters(result.standardError, 200)));
    return result;
}

} // namespace VelmoraFormatHelper
