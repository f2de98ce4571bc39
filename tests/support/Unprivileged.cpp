/*
 * Runs a callback in a forked child that has given up root, and carries its string result back
 * through a pipe. The drop happens in the child alone, so the calling process keeps its own ids.
 * The folder class assigns ownership with the same target ids that the child switches to, which is
 * what makes the child the owner of the work folder. The availability check is a trial run through
 * the same path.
 */
#include "tests/support/Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace VelmoraTest {

namespace {

constexpr uid_t kUid = 65534;
constexpr gid_t kGid = 65534;

bool asRoot() {
    return ::geteuid() == 0;
}

uid_t targetUid() {
    return asRoot() ? kUid : ::geteuid();
}
gid_t targetGid() {
    return asRoot() ? kGid : ::getegid();
}

// The order matters: groups and gid go first, because a process that has left uid 0 may no longer
// change them. Setting real, effective and saved ids together leaves no saved root id to return
// to. The chain stops at the first failure, leaving its errno for the caller.
bool dropPrivileges() {
    if (!asRoot())
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kGid, kGid, kGid) == 0 &&
           ::setresuid(kUid, kUid, kUid) == 0;
}

} // namespace

std::string unprivilegedUnavailable() {
    // A static initialiser, so the trial child is forked once and later calls reuse the answer.
    static const std::string reason = [] {
        try {
            std::string r = runUnprivileged([] { return std::string(::geteuid() == 0 ? "root" : "ok"); });
            return r == "ok" ? std::string() : "the child still runs as root";
        } catch (const std::exception& e) {
            return std::string("cannot switch to uid 65534: ") + e.what();
        }
    }();
    return reason;
}

UnprivilegedDir::UnprivilegedDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velmora-unpriv-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp failed: ") + std::strerror(errno));
    // mkdtemp creates the folder with mode 0700 for the calling user; without the wider mode set
    // next, the other uid could not pass through it to the work folder.
    root_ = templ;
    ::chmod(root_.c_str(), 0755);
    work_ = root_ / "work";
    std::filesystem::create_directory(work_);
    if (::chown(work_.c_str(), targetUid(), targetGid()) != 0)
        throw std::runtime_error(std::string("chown failed: ") + std::strerror(errno));
    ::chmod(work_.c_str(), 0755);
}

UnprivilegedDir::~UnprivilegedDir() {
    std::error_code ec;
    // A test may have taken the owner's bits off the work folder, which would stop a non-root
    // owner from emptying it. The error_code overloads keep failures from throwing out of the
    // destructor.
    std::filesystem::permissions(work_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(root_, ec);
}

void UnprivilegedDir::handOver(const std::filesystem::path& file, unsigned mode) const {
    // The mode is set after the owner because chown can clear set-user-ID and set-group-ID bits.
    if (::chown(file.c_str(), targetUid(), targetGid()) != 0 || ::chmod(file.c_str(), mode) != 0)
        throw std::runtime_error("cannot hand over " + file.string() + ": " + std::strerror(errno));
}

std::string runUnprivileged(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    // The child leaves through _exit, so exit handlers and buffered output copied from the parent
    // do not run a second time.
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string out;
        int code = 0;
        if (!dropPrivileges()) {
            out = std::strerror(errno);
            // Exit code 3 tells the parent that the pipe holds the reason for a failed drop, not a
            // result.
            code = 3;
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("threw: ") + e.what();
            }
        }
        // write may accept just part of the data, so this continues from where it stopped.
        for (std::size_t done = 0; done < out.size();) {
            ssize_t n = ::write(pipeFds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    // Reads to end of file before waiting: a child with more output than the pipe holds would
    // block in write while the parent blocked in waitpid. End of file can arrive because the
    // parent has closed its own write end.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status))
        throw std::runtime_error("the unprivileged child died");
    if (WEXITSTATUS(status) == 3)
        throw std::runtime_error(out);
    return out;
}

} // namespace VelmoraTest
