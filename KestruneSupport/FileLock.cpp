/*
 * Takes a blocking exclusive flock on a file, created when missing, and holds it through one
 * descriptor until the object is destroyed.
 */
#include "KestruneSupport/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace KestruneSupport {

FileLock::FileLock(const std::filesystem::path& lockFile) {
    fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open lock file " + lockFile.string());
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // The destructor does not run when a constructor throws, so the descriptor is closed here;
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "Cannot lock " + lockFile.string());
    }
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace KestruneSupport
