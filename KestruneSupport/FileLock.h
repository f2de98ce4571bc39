#pragma once

#include <filesystem>

namespace KestruneSupport {

// An exclusive advisory lock (flock) on a lock file, held for the object's lifetime. Two launches
// of the program, or two stores in one, that change the same small file take it around their
// read-modify-write, so neither writes back a copy that lacks the other's change. The lock file
// itself is never removed: removing it would let a waiting process lock an unlinked file.
class FileLock {
public:
    // Blocks until the lock is held. Throws std::system_error when the lock file cannot be
    // opened (a link in its place is refused).
    explicit FileLock(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace KestruneSupport
