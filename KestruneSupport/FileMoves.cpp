#include "KestruneSupport/FileMoves.h"

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/UniqueFd.h"
#include "KestruneSupport/WorkFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace KestruneSupport {

int renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to) {
    if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // Filesystems without RENAME_NOREPLACE: link() refuses an existing name just the same.
    if (::linkat(fromFolder, from, toFolder, to, 0) == 0) {
        ::unlinkat(fromFolder, from, 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
        return errno;
    // Neither (FAT and exFAT, also through FUSE): test, then rename. Another process could create
    // the name between the two calls; nothing closer to no-replace exists on such a filesystem.
    struct stat st {};
    if (::fstatat(toFolder, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
}

namespace {

void copyContents(int in, int out, const fs::path& src) {
    // The kernel copies without a trip through user space (and shares blocks where the filesystem
    // can); filesystems or pairs it cannot serve fall back to read and write.
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
            throwFileError("Cannot copy", src, errno);
        break;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot read", src, errno);
        }
        if (n == 0)
            break;
        writeAll(out, buf.data(), static_cast<size_t>(n), src);
    }
}

} // namespace

void copyNoReplace(const fs::path& from, const fs::path& to, CopyDurability durability) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throwFileError("Cannot open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throwFileError("Cannot read", from, errno);
    if (::access(to.c_str(), F_OK) == 0 || errno != ENOENT)
        throwFileError("Cannot copy to", to, EEXIST);
    NewFile file(to, 0600);
    copyContents(in.get(), file.fd(), from);
    if (::fchmod(file.fd(), st.st_mode & 07777) != 0)
        throwFileError("Cannot set permissions of", to, errno);
    // The copy keeps the modification time: the library knows a file by path, size and time, and
    // a moved file is the same recording.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(file.fd(), times);
    file.place(false, durability == CopyDurability::synced);
}

void moveNoReplace(const fs::path& from, const fs::path& to) {
    int err = renameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    if (err == 0)
        return;
    if (err != EXDEV)
        throwFileError("Cannot move to", to, err);
    copyNoReplace(from, to);
    if (::unlink(from.c_str()) != 0)
        throwFileError("Copied but cannot remove", from, errno);
}

void copyFileRange(int in, std::uint64_t offset, std::uint64_t length, int out, const fs::path& forMessage) {
    auto inOffset = static_cast<loff_t>(offset);
    bool inKernel = true;
    std::vector<char> buf;
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
        ssize_t n;
        if (inKernel) {
            n = ::copy_file_range(in, &inOffset, out, nullptr, want, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Filesystems or kernels that cannot copy between these two files: through memory.
                inKernel = false;
                buf.resize(1 << 20);
                continue;
            }
        } else {
            n = ::pread(in, buf.data(), std::min(want, buf.size()), inOffset);
            if (n > 0) {
                writeAll(out, buf.data(), static_cast<std::size_t>(n), forMessage);
                inOffset += n;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError("Cannot copy", forMessage, errno);
        }
        if (n == 0)
            throwFileError("File ended early while copying", forMessage, EIO);
        length -= static_cast<std::uint64_t>(n);
    }
}

} // namespace KestruneSupport
