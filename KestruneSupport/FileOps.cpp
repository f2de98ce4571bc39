#include "KestruneSupport/FileOps.h"

#include "KestruneSupport/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <climits>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace KestruneCore {

FileOpError::FileOpError(std::string message, int errorNumber, fs::path path)
    : std::runtime_error(std::move(message)), errno_(errorNumber), path_(std::move(path)) {}

namespace {

// Hashing reads in pieces that stay in the processor's cache between the read and the hash.
constexpr std::size_t kHashChunk = 256 << 10;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    std::string msg = fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err));
    if (err == EEXIST)
        throw FileExistsError(msg, err, path);
    if (err == EACCES || err == EPERM || err == EROFS)
        throw FilePermissionError(msg, err, path);
    throw FileOpError(msg, err, path);
}

using FdGuard = UniqueFd;

// Finishes a digest and gives it in lower-case hex.
std::string finalHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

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

int renameNoReplace(const fs::path& from, const fs::path& to) {
    return renameNoReplaceAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

} // namespace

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

fs::path resolveTarget(const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::canonical(target, ec);
        if (ec)
            fail("Cannot resolve link", target, ec.value());
        return real;
    }
    return target;
}

// A hidden name left by a writer that died between linking and renaming is removed; one that a
// living writer holds (flock) means another write of the same file is under way.
void clearReplacementName(const fs::path& hidden) {
    int fd = ::open(hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        fail("Cannot clear the working file", hidden, errno == ELOOP ? EEXIST : errno);
    }
    FdGuard guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail("Cannot clear the working file", hidden, EEXIST);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fail("Another write is under way through", hidden, EBUSY);
        fail("Cannot lock the working file", hidden, errno);
    }
    if (::unlink(hidden.c_str()) != 0 && errno != ENOENT)
        fail("Cannot remove the stale working file", hidden, errno);
}

// The new content of one file, written beside its final place. Unnamed while it is written where
// the filesystem allows, so that nothing remains when the process dies; otherwise under the
// hidden name. Locked from creation to placing, which is how a later writer tells a name left by a
// dead process from one in use.
class NewFile {
public:
    // `nameLater`: where the file must bear its hidden name, it is created by create(), so that
    // the caller can first record what must precede a name in the folder.
    NewFile(const fs::path& finalPath, unsigned mode, bool nameLater = false)
        : final_(finalPath), hidden_(replacementPath(finalPath)), mode_(mode) {
        const fs::path dir = folderOf(final_);
        clearReplacementName(hidden_);
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd_ < 0) {
            // EOPNOTSUPP: the filesystem has no unnamed files; EISDIR: the kernel predates them.
            if (errno != EOPNOTSUPP && errno != EISDIR)
                fail("Cannot create a new file in", dir, errno);
            needsName_ = true;
            if (!nameLater)
                create();
            return;
        }
        lock();
    }
    ~NewFile() { discard(); }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    int fd() const { return fd_; }
    bool needsName() const { return needsName_; }

    // Creates the file under its hidden name, where it needs one and has none yet.
    void create() {
        if (fd_ >= 0)
            return;
        fd_ = ::open(hidden_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
        if (fd_ < 0)
            fail("Cannot create a new file in", folderOf(final_), errno);
        named_ = true;
        lock();
    }

    // Flushes the content and puts it at its final place: over an existing file (`replace`), or
    // only where nothing exists yet.
    void place(bool replace, bool sync = true, const std::function<void()>& beforePlacing = {}) {
        if (sync && ::fsync(fd_) != 0)
            fail("Cannot write", final_, errno);
        if (beforePlacing)
            beforePlacing();
        int err = 0;
        if (!named_ && !replace) {
            // Linking straight to the final name never replaces and leaves no other name.
            err = link(final_);
        } else {
            if (!named_) {
                if ((err = link(hidden_)) != 0)
                    fail("Cannot name the new file", hidden_, err);
                named_ = true;
            }
            if (replace)
                err = ::rename(hidden_.c_str(), final_.c_str()) == 0 ? 0 : errno;
            else
                err = renameNoReplace(hidden_, final_);
        }
        if (err != 0)
            fail(replace ? "Cannot replace" : "Cannot place", final_, err);
        named_ = false;
        ::close(fd_);
        fd_ = -1;
        if (sync)
            fsyncDirectory(folderOf(final_));
    }

private:
    void lock() {
        if (::flock(fd_, LOCK_EX) != 0) {
            int err = errno;
            discard();
            fail("Cannot lock the new file", hidden_, err);
        }
    }
    int link(const fs::path& to) const {
        if (::linkat(fd_, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL)
            return errno;
        // Without CAP_DAC_READ_SEARCH an unnamed file is linked through its /proc entry.
        const std::string self = fmt::format("/proc/self/fd/{}", fd_);
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    void discard() {
        if (named_)
            ::unlink(hidden_.c_str());
        named_ = false;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    fs::path final_;
    fs::path hidden_;
    unsigned mode_;
    int fd_ = -1;
    bool needsName_ = false;
    bool named_ = false;
};

// Gives the new file what the old one had besides its content: owner and group (set first, since a
// change of owner may clear mode bits), permission bits, then extended attributes (after the mode,
// because an access-control list is one of them and carries the mode's group bits).
void keepAttributes(int fd, const fs::path& from, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        fail("Cannot read the new file for", from, errno);
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        fail("Cannot keep the owner and group of", from, errno);
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        fail("Cannot keep the permissions of", from, errno);

    std::vector<char> names;
    for (;;) {
        ssize_t n = ::llistxattr(from.c_str(), nullptr, 0);
        if (n < 0 && (errno == ENOTSUP || errno == ENOSYS))
            return; // the filesystem has none to keep
        if (n < 0)
            fail("Cannot read the extended attributes of", from, errno);
        names.resize(static_cast<std::size_t>(n));
        if (n == 0)
            return;
        n = ::llistxattr(from.c_str(), names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE) // ERANGE: the list grew in between
            fail("Cannot read the extended attributes of", from, errno);
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        at += std::strlen(name) + 1;
        ssize_t n;
        for (;;) {
            n = ::lgetxattr(from.c_str(), name, nullptr, 0);
            if (n >= 0) {
                value.resize(static_cast<std::size_t>(n));
                n = ::lgetxattr(from.c_str(), name, value.data(), value.size());
            }
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0 && errno == ENODATA)
            continue; // removed in between
        if (n < 0)
            fail(fmt::format("Cannot read extended attribute {} of", name), from, errno);
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(n), 0) != 0)
            fail(fmt::format("Cannot keep extended attribute {} of", name), from, errno);
    }
}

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
            fail("Cannot copy", src, errno);
        break;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", src, errno);
        }
        if (n == 0)
            break;
        writeAll(out, buf.data(), static_cast<size_t>(n), src);
    }
}

} // namespace

std::vector<std::uint8_t> readFile(const fs::path& path) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail("Cannot read", path, errno);
    std::vector<std::uint8_t> out;
    if (S_ISREG(st.st_mode))
        out.reserve(static_cast<size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", path, errno);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void writeAll(int fd, const void* data, std::size_t size, const fs::path& forMessage) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot write", forMessage, errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
}

fs::path replacementPath(const fs::path& target) {
    const std::string name = target.filename().string();
    std::string hidden = fmt::format("{}{}.tmp", kHiddenWorkPrefix, name);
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
        if (!swept_.insert(folder).second)
            return 0;
    }
    return removeStaleWorkFiles(folder);
}

std::size_t preadFully(int fd, std::int64_t offset, std::span<std::uint8_t> into) {
    if (offset < 0) {
        errno = EINVAL;
        return 0;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    errno = error;
    return done;
}

struct FileReplacement::State {
    fs::path real;
    struct stat old;
    NewFile file;
    State(fs::path target, const struct stat& st)
        : real(std::move(target)), old(st), file(real, 0600, /*nameLater=*/true) {}
};

FileReplacement::FileReplacement(const fs::path& target) {
    fs::path real = resolveTarget(target);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0)
        fail("Cannot replace", real, errno);
    if (!S_ISREG(st.st_mode))
        fail("Not a regular file:", real, EINVAL);
    // The caller's own right to write the file decides, not the folder's: a file kept read-only
    // is left as it is. AT_EACCESS asks with the effective ids, the ones the write would use.
    if (::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0)
        fail("No permission to write", real, errno);
    state_ = std::make_unique<State>(std::move(real), st);
}

FileReplacement::~FileReplacement() = default;

int FileReplacement::fd() const {
    state_->file.create();
    return state_->file.fd();
}

bool FileReplacement::named() const {
    return state_->file.needsName();
}

fs::path FileReplacement::contentPath() const {
    return fmt::format("/proc/self/fd/{}", fd());
}

void FileReplacement::place(const std::function<void()>& beforePlacing) {
    keepAttributes(fd(), state_->real, state_->old);
    state_->file.place(true, true, beforePlacing);
}

void replaceFile(const fs::path& target, const std::function<void(int fd)>& writer,
                 const std::function<void()>& beforePlacing) {
    FileReplacement file(target);
    writer(file.fd());
    file.place(beforePlacing);
}

void replaceFile(const fs::path& target, std::span<const std::uint8_t> data) {
    replaceFile(target, [&](int fd) { writeAll(fd, data.data(), data.size(), target); });
}

void writeFileAtomically(const fs::path& target, std::span<const std::uint8_t> data, unsigned mode) {
    fs::path real = resolveTarget(target);
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0) {
        replaceFile(real, data);
        return;
    }
    if (errno != ENOENT)
        fail("Cannot write", real, errno);
    NewFile file(real, 0600);
    writeAll(file.fd(), data.data(), data.size(), real);
    if (::fchmod(file.fd(), mode) != 0)
        fail("Cannot set permissions of", real, errno);
    file.place(true);
}

void writeFileAtomically(const fs::path& target, std::string_view data, unsigned mode) {
    writeFileAtomically(target, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        mode);
}

void copyNoReplace(const fs::path& from, const fs::path& to, CopyDurability durability) {
    FdGuard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail("Cannot open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        fail("Cannot read", from, errno);
    if (::access(to.c_str(), F_OK) == 0 || errno != ENOENT)
        fail("Cannot copy to", to, EEXIST);
    NewFile file(to, 0600);
    copyContents(in.get(), file.fd(), from);
    if (::fchmod(file.fd(), st.st_mode & 07777) != 0)
        fail("Cannot set permissions of", to, errno);
    // The copy keeps the modification time: the library knows a file by path, size and time, and
    // a moved file is the same recording.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(file.fd(), times);
    file.place(false, durability == CopyDurability::synced);
}

void moveNoReplace(const fs::path& from, const fs::path& to) {
    int err = renameNoReplace(from, to);
    if (err == 0)
        return;
    if (err != EXDEV)
        fail("Cannot move to", to, err);
    copyNoReplace(from, to);
    if (::unlink(from.c_str()) != 0)
        fail("Copied but cannot remove", from, errno);
}

fs::path privateTemporaryDirectory() {
    static std::mutex mutex;
    static fs::path dir;
    std::lock_guard lock(mutex);
    if (!dir.empty() && fs::is_directory(dir))
        return dir;
    fs::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && ::access(rt, W_OK) == 0)
        base = rt;
    else
        base = fs::temp_directory_path();
    std::string templ = (base / "velmora-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
        fail("Cannot create private temporary folder in", base, errno);
    dir = templ; // mkdtemp creates it with mode 0700
    // Nothing in it outlives the process (fallbacks that use it are announced as not
    // durable), so it goes at exit instead of piling up in the shared temporary folder.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

std::array<std::uint8_t, 32> sha256Digest(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> md{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
    const auto md = sha256Digest(data);
    std::string out;
    out.reserve(md.size() * 2);
    for (std::uint8_t b : md)
        out += fmt::format("{:02x}", b);
    return out;
}

std::string sha256HexOfFile(const fs::path& path, std::uint64_t offset, std::int64_t length) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open", path, errno);
    return sha256HexOfDescriptor(fd.get(), offset, length, path);
}

std::string sha256HexOfDescriptor(int fd, std::uint64_t offset, std::int64_t length,
                                  const fs::path& forMessage, std::span<const std::uint8_t> before) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    if (!before.empty())
        EVP_DigestUpdate(ctx.get(), before.data(), before.size());
    // Filled by each read before it is hashed: a zeroed buffer would only cost a pass over it.
    const auto buf = std::make_unique_for_overwrite<char[]>(kHashChunk);
    std::uint64_t remaining = length < 0 ? UINT64_MAX : static_cast<std::uint64_t>(length);
    while (remaining > 0) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, kHashChunk));
        ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", forMessage, errno);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
        remaining -= static_cast<std::uint64_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return finalHex(ctx.get());
}

StretchHashes sha256OfStretches(int fd, std::span<const std::uint64_t> lengths, const fs::path& forMessage,
                                std::span<const std::uint8_t> overlay, std::uint64_t overlayAt) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    const std::uint64_t overlayEnd = overlayAt + overlay.size();
    StretchHashes out;
    std::uint64_t at = 0;
    for (const std::uint64_t length : lengths) {
        EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
        for (std::uint64_t left = length; left > 0;) {
            const ssize_t n =
                ::pread(fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kHashChunk)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail("Cannot read", forMessage, errno);
            if (n == 0)
                fail("File ended early while hashing", forMessage, EIO);
            const std::uint64_t end = at + static_cast<std::uint64_t>(n);
            const std::uint64_t from = std::max(at, overlayAt), to = std::min(end, overlayEnd);
            if (from < to)
                std::memcpy(buf.get() + (from - at), overlay.data() + (from - overlayAt),
                            static_cast<std::size_t>(to - from));
            EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
            left -= static_cast<std::uint64_t>(n);
            at = end;
        }
        out.push_back({length, finalHex(ctx.get())});
    }
    return out;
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
            fail("Cannot copy", forMessage, errno);
        }
        if (n == 0)
            fail("File ended early while copying", forMessage, EIO);
        length -= static_cast<std::uint64_t>(n);
    }
}

namespace {

// Hashes pieces in the order they are handed over, on a thread of its own, so that hashing one
// piece overlaps reading, writing and reading back the next. A piece's memory must stay as it is
// until `hashed()` counts it; the digest is the same as hashing them one after the other here.
class HashBehind {
public:
    HashBehind() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~HashBehind() { stop(); }
    HashBehind(const HashBehind&) = delete;
    HashBehind& operator=(const HashBehind&) = delete;

    void hash(const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        pieces_.emplace_back(data, size);
        changed_.notify_all();
    }
    // Waits until at least `count` pieces are hashed.
    void awaitHashed(std::uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ >= count; });
    }
    std::string finish() {
        stop();
        return finalHex(ctx_.get());
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !pieces_.empty() || stopping_; });
            if (pieces_.empty())
                return;
            const auto [data, size] = pieces_.front();
            lock.unlock();
            EVP_DigestUpdate(ctx_.get(), data, size);
            lock.lock();
            pieces_.pop_front();
            ++hashed_;
            changed_.notify_all();
        }
    }
    // Hashes what was handed over, then ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<const std::uint8_t*, std::size_t>> pieces_;
    std::uint64_t hashed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::string copyFileRangeHashed(int in, std::uint64_t offset, std::uint64_t length, int out,
                                const fs::path& forMessage) {
    const off_t start = ::lseek(out, 0, SEEK_CUR);
    if (start < 0)
        fail("Cannot write", forMessage, errno);
    // Pieces small enough to stay in the processor's cache from the read through the hash, the
    // write and the comparison. The hash of a piece is taken on another thread while the next
    // pieces are read, written and read back (hashing takes as long as the rest): a few pieces
    // are in flight, each kept until it is hashed.
    constexpr std::size_t kPieces = 4;
    const auto pieces = std::make_unique_for_overwrite<std::uint8_t[]>(kPieces * kHashChunk);
    const auto back = std::make_unique_for_overwrite<std::uint8_t[]>(kHashChunk);
    HashBehind hash;
    auto at = static_cast<std::uint64_t>(start);
    // The new file is flushed before it is placed. Handing what is written so far to the disk as
    // the copy goes on lets the disk write while this process reads and hashes, so that the flush
    // waits for the last stretch only instead of the whole file: the bytes are the same.
    auto handedToDisk = at;
    constexpr std::uint64_t kWriteBehind = 4 << 20;
    for (std::uint64_t piece = 0; length > 0;) {
        if (piece >= kPieces)
            hash.awaitHashed(piece - kPieces + 1);
        std::uint8_t* const buf = pieces.get() + (piece % kPieces) * kHashChunk;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kHashChunk));
        if (preadFully(in, static_cast<std::int64_t>(offset), std::span(buf, size)) != size) {
            if (errno != 0)
                fail("Cannot read", forMessage, errno);
            fail("File ended early while copying", forMessage, EIO);
        }
        hash.hash(buf, size);
        ++piece;
        writeAll(out, buf, size, forMessage);
        if (preadFully(out, static_cast<std::int64_t>(at), std::span(back.get(), size)) != size ||
            std::memcmp(back.get(), buf, size) != 0)
            fail("The copy reads back other bytes than were written to", forMessage, EIO);
        offset += size;
        at += size;
        length -= size;
        if (at - handedToDisk >= kWriteBehind || length == 0) {
            // Only a request to start writing: a failure here shows again in the flush that must
            // follow, which reports it.
            (void)::sync_file_range(out, static_cast<off_t>(handedToDisk),
                                    static_cast<off_t>(at - handedToDisk), SYNC_FILE_RANGE_WRITE);
            handedToDisk = at;
        }
    }
    return hash.finish();
}

std::vector<bool> filesExist(std::size_t count, const std::function<const std::string&(std::size_t)>& path) {
    std::vector<char> exists(count, 0);
    auto check = [&](std::size_t begin, std::size_t end) {
        struct stat st;
        for (std::size_t i = begin; i < end; ++i)
            exists[i] = ::stat(path(i).c_str(), &st) == 0 ? 1 : 0;
    };
    constexpr std::size_t perThread = 4096;
    const std::size_t threads = std::min<std::size_t>(4, (count + perThread - 1) / perThread);
    if (threads <= 1) {
        check(0, count);
    } else {
        std::vector<std::thread> workers;
        const std::size_t step = (count + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(check, t * step, std::min(count, (t + 1) * step));
        check(0, std::min(count, step));
        for (auto& w : workers)
            w.join();
    }
    return std::vector<bool>(exists.begin(), exists.end());
}

} // namespace KestruneCore
