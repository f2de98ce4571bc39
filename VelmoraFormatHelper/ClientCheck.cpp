/*
 * Decides whether the process behind a connection may use the helper, refusing at the first test
 * that fails and logging the reason. validateClient() notes the start time, compares the
 * executable with the installed file and the recorded hash, checks the start time again, asks the
 * authority and checks it once more. A pid can be reused after its process ends, so pid and start
 * time together stand for the caller. Where a function's name ends in Problem, a returned text is
 * the refusal and nullopt means the check passed; elsewhere nullopt is the failure.
 */
#include "VelmoraFormatHelper/ClientCheck.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/UniqueFd.h"

namespace fs = std::filesystem;

namespace VelmoraFormatHelper {

using KestruneSupport::UniqueFd;

namespace {

// Root's file that nobody else may change: the only kind whose content means anything here.
std::optional<std::string> ownershipProblem(const struct stat& st, const std::string& what) {
    // Both callers pass the result of fstat() on an open descriptor, so the judgement applies to
    // the same file that is read or hashed afterwards.
    if (st.st_uid != 0)
        return what + " is not owned by root";
    // Mode 0755 passes; 0775 has the group write bit and is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return what + " is writable by group or others";
    return std::nullopt;
}

std::optional<std::string> readRecordedHash(const fs::path& file, std::string& problem) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        problem = fmt::format("no recorded hash at {}: {}", file.string(), std::strerror(errno));
        return std::nullopt;
    }
    if (auto p = ownershipProblem(st, file.string())) {
        problem = *p;
        return std::nullopt;
    }
    char text[65] = {};
    // At most 64 bytes are read, so a newline or file name after the digest is ignored. A failed
    // or short read gives a shorter string, which the size test refuses, and upper-case digits are
    // refused too.
    const ssize_t n = ::read(fd.get(), text, 64);
    std::string hash(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
        problem = "the recorded hash at " + file.string() + " is not a SHA-256";
        return std::nullopt;
    }
    return hash;
}

} // namespace

ClientCheck::ClientCheck(ClientRequirement requirement, Authority& authority, HelperLog& log)
    : requirement_(std::move(requirement)), authority_(authority), log_(log) {}

std::optional<std::uint64_t> ClientCheck::startTime(std::uint32_t pid) const {
    std::ifstream in(requirement_.procRoot / std::to_string(pid) / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The command name (field 2) may hold blanks and parentheses: count from the last ')'.
    const auto close = stat.rfind(')');
    if (!in || close == std::string::npos)
        return std::nullopt;
    // In "42 (a b) S 1 ..." the first word after the parenthesis is field 3, "S". The loop reads
    // 20 words, fields 3 to 22, and leaves the last one, the start time, in field.
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return std::nullopt;
    std::uint64_t value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

std::optional<std::string> ClientCheck::executableProblem(std::uint32_t pid) const {
    const fs::path link = requirement_.procRoot / std::to_string(pid) / "exe";
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return fmt::format("cannot read {}: {}", link.string(), ec.message());
    // The kernel names the executable by its resolved path; the installed one may sit below a link.
    std::error_code installedError;
    const fs::path resolved = fs::weakly_canonical(target, ec);
    const fs::path expected = fs::weakly_canonical(requirement_.installedExecutable, installedError);
    // Once the running file has been unlinked, the kernel adds " (deleted)" to the link's target,
    // so such a process is refused here.
    if (ec || installedError || resolved != expected)
        return fmt::format("{} is {}, not {}", link.string(), target.string(),
                           requirement_.installedExecutable.string());

    // Everything below looks at the running image itself, whatever the path names now.
    UniqueFd exe(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat running {};
    if (!exe || ::fstat(exe.get(), &running) != 0)
        return fmt::format("cannot open {}: {}", link.string(), std::strerror(errno));
    if (auto p = ownershipProblem(running, target.string()))
        return p;
    struct stat installed {};
    // Device and inode together identify a file. A process started before the installed file was
    // exchanged still runs the old inode and fails, although the path looks right.
    if (::stat(requirement_.installedExecutable.c_str(), &installed) != 0 ||
        installed.st_dev != running.st_dev || installed.st_ino != running.st_ino)
        return fmt::format("the running executable is no longer {}",
                           requirement_.installedExecutable.string());

    std::string problem;
    const auto recorded = readRecordedHash(requirement_.recordedHashFile, problem);
    if (!recorded)
        return problem;
    std::string actual;
    try {
        // Going through the open descriptor hashes the file that passed the checks above, not
        // whatever a path may lead to by now.
        actual = KestruneSupport::sha256HexOfFile(fmt::format("/proc/self/fd/{}", exe.get()));
    } catch (const std::exception& e) {
        return fmt::format("cannot hash {}: {}", target.string(), e.what());
    }
    // The full digests are compared; the message shows the first 16 digits of each.
    if (actual != *recorded)
        return fmt::format("SHA-256 {} of {} does not match the recorded {}", actual.substr(0, 16),
                           target.string(), recorded->substr(0, 16));
    return std::nullopt;
}

bool ClientCheck::stillSameProcess(const VerifiedClient& client) const {
    // If the process is gone, startTime() gives nullopt, which equals no number, so the answer is
    // false.
    return startTime(client.subject.pid) == client.subject.startTime;
}

std::optional<VerifiedClient> ClientCheck::validateClient(const KestruneCore::PeerCredentials& peer) {
    // Must come before the cast: a pid of -1 would turn into 4294967295.
    if (peer.pid < 1) {
        log_.write("validateClient: connection has no peer pid");
        return std::nullopt;
    }
    const auto pid = static_cast<std::uint32_t>(peer.pid);
    // Read before anything else, as the reference that both later checks compare against.
    const auto start = startTime(pid);
    if (!start) {
        log_.write(fmt::format("validateClient: cannot read the start time of pid={}", pid));
        return std::nullopt;
    }
    VerifiedClient client{{pid, *start, static_cast<std::int32_t>(peer.uid)}};
    if (auto problem = executableProblem(pid)) {
        log_.write(fmt::format("validateClient: executable check failed (pid={}): {}", pid, *problem));
        return std::nullopt;
    }
    // Had the pid passed to another process midway, the start time and the executable could belong
    // to different processes.
    if (!stillSameProcess(client)) {
        log_.write(fmt::format("validateClient: process pid={} changed during the check", pid));
        return std::nullopt;
    }
    // An authority that cannot answer counts as a refusal, just like one that says no; the log
    // tells the two apart.
    try {
        if (!authority_.checkAuthorization(client.subject, kFormatActionID)) {
            log_.write(fmt::format("validateClient: polkit CheckAuthorization(pid={}) denied", pid));
            return std::nullopt;
        }
    } catch (const AuthorityError& e) {
        log_.write(
            fmt::format("validateClient: polkit CheckAuthorization(pid={}) failed: {}", pid, e.what()));
        return std::nullopt;
    }
    // The authority may wait for a user to authenticate, which leaves time for the process to end
    // and its pid to be reused, so the identity is checked again after the answer.
    if (!stillSameProcess(client)) {
        log_.write(fmt::format("validateClient: process pid={} changed during the check", pid));
        return std::nullopt;
    }
    log_.write(fmt::format("validateClient: PASSED (pid={})", pid));
    return client;
}

} // namespace VelmoraFormatHelper
