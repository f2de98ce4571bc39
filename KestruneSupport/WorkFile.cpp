/*
 * Writes new content beside its destination and brings it to the final name in one step, so that a
 * reader finds the old file or the complete new one. The constructor opens an unnamed file or,
 * where the filesystem has none, create() makes one under the hidden name; the caller writes
 * through the descriptor and place() links or renames it. The flock held meanwhile is what
 * clearReplacementName() tests, both before a new write and when a folder is swept.
 */
#include "KestruneSupport/WorkFile.h"

#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace KestruneSupport {

namespace {

// A bare name such as "a.txt" has an empty parent path, which open() would refuse, so it becomes
// ".".
fs::path folderOf(const fs::path& p) {
    return p.parent_path().empty() ? fs::path(".") : p.parent_path();
}

void fsyncDirectory(const fs::path& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// A hidden name left by a writer that died between linking and renaming is removed; one that a
// living writer holds (flock) means another write of the same file is under way.
void clearReplacementName(const fs::path& hidden) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below as EEXIST, and O_NONBLOCK
    // keeps a FIFO of this name from blocking the open.
    int fd = ::open(hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        throwFileError("Cannot clear the working file", hidden, errno == ELOOP ? EEXIST : errno);
    }
    UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throwFileError("Cannot clear the working file", hidden, EEXIST);
    // LOCK_NB turns a lock held by a writer into EWOULDBLOCK instead of waiting for it. The lock
    // taken here lasts until guard closes, after the unlink.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            throwFileError("Another write is under way through", hidden, EBUSY);
        throwFileError("Cannot lock the working file", hidden, errno);
    }
    if (::unlink(hidden.c_str()) != 0 && errno != ENOENT)
        throwFileError("Cannot remove the stale working file", hidden, errno);
}

} // namespace

NewFile::NewFile(const fs::path& finalPath, unsigned mode, bool nameLater)
    : final_(finalPath), hidden_(replacementPath(finalPath)), mode_(mode) {
    const fs::path dir = folderOf(final_);
    // Frees the fixed hidden name first, because create() opens it with O_EXCL and link() fails on
    // an existing name.
    clearReplacementName(hidden_);
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ < 0) {
        // EOPNOTSUPP: the filesystem has no unnamed files; EISDIR: the kernel predates them.
        if (errno != EOPNOTSUPP && errno != EISDIR)
            throwFileError("Cannot create a new file in", dir, errno);
        // With nameLater, fd_ stays -1 until the caller runs create(), which must happen before
        // writing or place().
        needsName_ = true;
        if (!nameLater)
            create();
        return;
    }
    lock();
}

void NewFile::create() {
    // An unnamed file is already open here, so callers may call this without asking needsName().
    if (fd_ >= 0)
        return;
    fd_ = ::open(hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
    if (fd_ < 0)
        throwFileError("Cannot create a new file in", folderOf(final_), errno);
    // Set before lock(), so that a failed lock makes discard() remove the name as well.
    named_ = true;
    lock();
}

void NewFile::place(bool replace, bool sync, const std::function<void()>& beforePlacing) {
    // The content reaches the disk before the final name refers to it; the other order could leave
    // that name on incomplete data after a crash.
    if (sync && ::fsync(fd_) != 0)
        throwFileError("Cannot write", final_, errno);
    if (beforePlacing)
        beforePlacing();
    int err = 0;
    if (!named_ && !replace) {
        // Linking straight to the final name never replaces and leaves no other name.
        err = link(final_);
    } else {
        // linkat() cannot overwrite an existing name, so an unnamed file that replaces another is
        // linked to the hidden name first and then renamed.
        if (!named_) {
            if ((err = link(hidden_)) != 0)
                throwFileError("Cannot name the new file", hidden_, err);
            named_ = true;
        }
        if (replace)
            err = ::rename(hidden_.c_str(), final_.c_str()) == 0 ? 0 : errno;
        else
            err = renameNoReplaceAt(AT_FDCWD, hidden_.c_str(), AT_FDCWD, final_.c_str());
    }
    // On this throw named_ and fd_ keep their values, so the destructor still removes a hidden
    // name and closes the file.
    if (err != 0)
        throwFileError(replace ? "Cannot replace" : "Cannot place", final_, err);
    // The hidden name is gone now. Were the flag left set, discard() could unlink a later writer's
    // file of that name.
    named_ = false;
    ::close(fd_);
    fd_ = -1;
    // The earlier fsync covered the content; the directory entry needs its own.
    if (sync)
        fsyncDirectory(folderOf(final_));
}

void NewFile::lock() {
    if (::flock(fd_, LOCK_EX) != 0) {
        // A throw from the constructor skips the destructor, so the cleanup happens here, with
        // errno saved before unlink and close can change it.
        int err = errno;
        discard();
        throwFileError("Cannot lock the new file", hidden_, err);
    }
}

int NewFile::link(const fs::path& to) const {
    if (::linkat(fd_, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    // Other errors, such as EEXIST, are final answers that a second attempt would not change.
    if (errno != ENOENT && errno != EPERM && errno != EINVAL)
        return errno;
    // Without CAP_DAC_READ_SEARCH an unnamed file is linked through its /proc entry.
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    // AT_SYMLINK_FOLLOW links the open file itself instead of the symbolic link in /proc.
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

void NewFile::discard() {
    // The name goes while the lock is still held; closing first would let another writer take the
    // name over and then lose it here.
    if (named_)
        ::unlink(hidden_.c_str());
    named_ = false;
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

fs::path replacementPath(const fs::path& target) {
    const std::string name = target.filename().string();
    std::string hidden = fmt::format("{}{}.tmp", kHiddenWorkPrefix, name);
    // Both sides count bytes: 84 three-byte characters make 252, and ".tmp" alone brings that to
    // 256, past the limit of 255.
    if (hidden.size() > NAME_MAX) {
        // A name near the limit is represented by its hash; it stays one fixed name per file.
        const std::string hash =
            sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        hidden = fmt::format("{}{}.tmp", kHiddenWorkPrefix, hash.substr(0, 32));
    }
    return folderOf(target) / hidden;
}

int removeStaleWorkFiles(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kHiddenWorkPrefix) || !name.ends_with(".tmp"))
            continue;
        try {
            // An entry may have vanished since it was listed; clearReplacementName() returns
            // quietly for those, and they would be counted as removed.
            if (fs::exists(fs::symlink_status(it->path()))) {
                clearReplacementName(it->path());
                ++removed;
            }
        } catch (const FileOpError&) {
            // In use by a live writer, or not ours to remove.
        }
    }
    return removed;
}

int WorkFileSweep::operator()(const fs::path& folder) {
    {
        std::lock_guard lock(mutex_);
        // The folder is marked before it is swept and the mutex is released before the disk work,
        // so a second thread gets 0 perhaps while the first is still removing. Paths compare as
        // spelled: "a" and "./a" are two folders here.
        if (!swept_.insert(folder).second)
            return 0;
    }
    return removeStaleWorkFiles(folder);
}

} // namespace KestruneSupport
