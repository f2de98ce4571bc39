/*
 * Opens regular files for reading and explains in words why anything else is refused. The
 * constructor opens without blocking, checks the kind on the open descriptor, records the size and
 * then restores blocking reads. Failures leave as FileOpError with the errno value, which
 * unreadableFileReason turns back into a short reason.
 */
#include "KestruneSupport/ReadOnlyFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace KestruneSupport {

// The tests look only at the file type bits, so a full st_mode with its permissions can be passed.
// A symbolic link's own mode matches none of them and gets the last answer.
std::string fileKindName(unsigned mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISREG(mode))
        return "a regular file";
    return "not a regular file";
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path, bool followSymlinks) : path_(path) {
    // A socket cannot be opened at all (ENXIO); say what it is rather than "No such device".
    fd_ = ::open(path.c_str(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followSymlinks ? 0 : O_NOFOLLOW));
    if (fd_ < 0) {
        // Saved at once, since the calls below may overwrite errno.
        const int err = errno;
        // With links followed, ELOOP means too many links on the way, and the general message
        // below reports it.
        if (err == ELOOP && !followSymlinks)
            throw FileOpError(fmt::format("Cannot open \"{}\": it is a symbolic link", path.string()), ELOOP,
                              path);
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw FileOpError(
                fmt::format("Cannot read \"{}\": it is {}", path.string(), fileKindName(st.st_mode)), EINVAL,
                path);
        throw FileOpError(fmt::format("Cannot open \"{}\": {}", path.string(), std::strerror(err)), err,
                          path);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // The descriptor is closed by hand before each throw from here on, because the destructor
        // does not run for an object whose constructor throws.
        const int err = errno;
        ::close(fd_);
        throw FileOpError(fmt::format("Cannot read \"{}\": {}", path.string(), std::strerror(err)), err,
                          path);
    }
    // Opening a folder read-only succeeds, so it is caught here. Asking the descriptor rather than
    // the path describes the very file that was opened.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw FileOpError(
            fmt::format("Cannot read \"{}\": it is {}", path.string(), fileKindName(st.st_mode)), EINVAL,
            path);
    }
    // The size at the moment of opening; later growth or truncation does not change it.
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Regular files ignore O_NONBLOCK for reads; cleared anyway so that no reader meets EAGAIN.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ReadOnlyFile::readAt(std::uint64_t offset, void* out, std::size_t count) const {
    auto* p = static_cast<char*>(out);
    while (count > 0) {
        // pread leaves the descriptor's file position alone, so reads at different offsets do not
        // disturb one another. It may return fewer bytes than asked, hence the loop.
        const ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            throw FileOpError(fmt::format("Cannot read \"{}\": {}", path_.string(), std::strerror(err)), err,
                              path_);
        }
        // The end of the file came first; the bytes read so far are already in the buffer.
        if (n == 0)
            return false;
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> unreadableFileReason(const std::filesystem::path& path) {
    try {
        // Opened only for the constructor's checks and closed again on return.
        ReadOnlyFile file(path);
        return std::nullopt;
    } catch (const FileOpError& e) {
        // EINVAL is the constructor's code for a wrong kind of file, so the kind is looked up
        // again for the message. If that fails, the plain errno text serves.
        if (e.errorNumber() == EINVAL) {
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0)
                return "it is " + fileKindName(st.st_mode);
        }
        return std::strerror(e.errorNumber());
    }
}

} // namespace KestruneSupport
