#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Permission refusals proved without root's powers. Tests run as root in CI, where mode bits mean
// nothing; these helpers run a step as the unprivileged uid and gid 65534 with no supplementary
// groups (what `setpriv --reuid=65534 --regid=65534 --clear-groups` sets up), or as the current
// user when the tests do not run as root.
namespace VelmoraTest {

// Why unprivileged runs cannot be done here; empty when they can. A test that needs them skips
// with this text.
std::string unprivilegedUnavailable();

// A folder owned by the user that runUnprivileged runs as, reachable by that user (made with
// mkdtemp under the system temporary folder, since the tests' private folder is closed to other
// users). Removed with its contents on destruction.
class UnprivilegedDir {
public:
    UnprivilegedDir();
    ~UnprivilegedDir();
    UnprivilegedDir(const UnprivilegedDir&) = delete;
    UnprivilegedDir& operator=(const UnprivilegedDir&) = delete;

    // The work folder, owned by the unprivileged user.
    const std::filesystem::path& path() const { return work_; }
    std::filesystem::path operator/(const std::string& name) const { return work_ / name; }
    // Hands a file made by the test to the unprivileged user and sets its mode.
    void handOver(const std::filesystem::path& file, unsigned mode) const;

private:
    std::filesystem::path root_;
    std::filesystem::path work_;
};

// Runs `body` in a child process as the unprivileged user and returns what it returned; an
// exception it throws comes back as "threw: " followed by its message. Throws std::runtime_error
// when the child cannot be started or dies.
std::string runUnprivileged(const std::function<std::string()>& body);

} // namespace VelmoraTest
