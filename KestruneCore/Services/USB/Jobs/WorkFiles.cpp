/*
 * Creates, empties and removes the temporary items of a drive measurement, and supplies the direct
 * I/O, buffer and clock helpers that go with them. `openDriveFolder` comes first: its descriptor
 * anchors the later relative calls, and its device number is what new items are compared with.
 * Opening and creating throw on failure, while removal reports it as a bool. `emptyFolder` and
 * `removeWorkItem` call each other to clear nested folders.
 */
#include "KestruneCore/Services/USB/Jobs/WorkFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "KestruneSupport/FileOps.h"

namespace fs = std::filesystem;

namespace KestruneCore::workfiles {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw KestruneSupport::FileOpError(fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err)),
                                       err, path);
}

void requireOnDrive(int fd, const DriveFolder& drive, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("Cannot check", path, errno);
    // A different device number means that the item lies on another file system, such as one
    // mounted over the folder.
    if (st.st_dev != drive.device)
        fail("Not on the drive:", path, EXDEV);
}

// What lies at `name` in `dir`, without following a link; 0 when nothing does.
mode_t typeAt(int dir, const std::string& name, const fs::path& path) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return st.st_mode & S_IFMT;
    if (errno != ENOENT)
        fail("Cannot check", path, errno);
    return 0;
}

bool emptyFolder(int fd) {
    // closedir closes the descriptor it was given, so a duplicate is used and the caller's `fd`
    // stays open for the removals.
    const int copy = ::dup(fd);
    if (copy < 0)
        return false;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return false;
    }
    bool ok = true;
    // Names are collected first, so that deleting entries does not disturb the directory scan.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    ::closedir(d);
    // The removal stands left of &&, so the remaining entries are still tried after one has
    // failed.
    for (const auto& n : names)
        ok = removeWorkItem(fd, n) && ok;
    return ok;
}

} // namespace

DriveFolder openDriveFolder(const fs::path& mount) {
    DriveFolder drive;
    drive.path = mount;
    drive.fd =
        KestruneSupport::UniqueFd(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (drive.fd.get() < 0) {
        // O_DIRECTORY reports a link as "not a directory"; say what it is.
        struct stat st {};
        // Saved before lstat can overwrite it.
        const int err = errno;
        fail("Cannot open", mount,
             err == ENOTDIR && ::lstat(mount.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err);
    }
    struct stat st {};
    if (::fstat(drive.fd.get(), &st) != 0)
        fail("Cannot check", mount, errno);
    drive.device = st.st_dev;
    return drive;
}

KestruneSupport::UniqueFd createWorkFile(int dir, const DriveFolder& drive, const std::string& name,
                                         int flags, const fs::path& forMessage) {
    const mode_t existing = typeAt(dir, name, forMessage);
    if (existing == S_IFREG) {
        if (::unlinkat(dir, name.c_str(), 0) != 0)
            fail("Cannot replace", forMessage, errno);
    } else if (existing == S_IFLNK) {
        fail("Refusing", forMessage, ELOOP);
    } else if (existing != 0) {
        fail("Refusing", forMessage, EEXIST);
    }
    // O_EXCL makes the open fail if something has taken the name since the check above.
    KestruneSupport::UniqueFd fd(
        ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        fail("Cannot create", forMessage, errno);
    requireOnDrive(fd.get(), drive, forMessage);
    return fd;
}

KestruneSupport::UniqueFd createWorkFolder(const DriveFolder& drive, const std::string& name) {
    const fs::path path = drive.path / name;
    // Creating first and inspecting only on EEXIST leaves no gap between a check and the mkdir.
    if (::mkdirat(drive.fd.get(), name.c_str(), 0700) != 0) {
        if (errno != EEXIST)
            fail("Cannot create", path, errno);
        const mode_t existing = typeAt(drive.fd.get(), name, path);
        if (existing != S_IFDIR)
            fail("Refusing", path, existing == S_IFLNK ? ELOOP : ENOTDIR);
    }
    KestruneSupport::UniqueFd fd(
        ::openat(drive.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open", path, errno);
    requireOnDrive(fd.get(), drive, path);
    // A leftover that cannot be fully emptied is an error. EIO stands in when errno holds no
    // reason.
    if (!emptyFolder(fd.get()))
        fail("Cannot empty", path, errno ? errno : EIO);
    return fd;
}

bool removeWorkItem(int dir, const std::string& name) {
    // An item that is already gone counts as removed. For a link, unlinkat deletes the link itself
    // and not its target.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX. A file that really gets
    // EPERM fails the O_DIRECTORY open below and returns false.
    if (errno != EISDIR && errno != EPERM)
        return false;
    KestruneSupport::UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0)
        return false;
    const bool emptied = emptyFolder(sub.get());
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && emptied;
}

bool enableDirectIO(int fd) {
    // F_SETFL replaces the status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
}

// Length 0 means up to the end of the file. Dirty pages stay cached, so callers must flush first.
void dropCachedPages(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

AlignedBuffer::AlignedBuffer(std::size_t size) : size_(size) {
    void* p = nullptr;
    // A size of 0 still allocates 4096 bytes, so `data()` is not null, while `size()` reports 0.
    if (::posix_memalign(&p, 4096, size == 0 ? 4096 : size) != 0)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
}

AlignedBuffer::~AlignedBuffer() {
    std::free(data_);
}

// Only the difference between two calls is meaningful, as the clock counts from boot.
double boottimeSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace KestruneCore::workfiles
