/*
 * Reads, writes, copies, moves and hashes files, reporting failures as exceptions that carry errno
 * and the path. Writes share one path: createSibling opens a hidden temporary file beside the
 * target, the content is filled in, and placeSibling syncs it and renames it into place, so
 * readers see the old file or the complete new one. Until placeSibling is called, the caller must
 * close the descriptor and delete the temporary file on failure; from then on placeSibling does
 * both. The NoReplace functions refuse an existing target at the moment of renaming.
 */
#include "KestruneCore/Support/FileOps.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace KestruneCore {

FileOpError::FileOpError(std::string message, int errorNumber, fs::path path)
    : std::runtime_error(std::move(message)), errno_(errorNumber), path_(std::move(path)) {}

namespace {

// The error number is passed in rather than read here, so callers can save it before cleanup calls
// overwrite errno. EEXIST gets its own exception type, which lets callers handle a name clash
// separately.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    std::string msg = fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err));
    if (err == EEXIST)
        throw FileExistsError(msg, err, path);
    throw FileOpError(msg, err, path);
}

std::string randomSuffix() {
    // One generator per thread, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

// Closes the descriptor when an exception leaves the scope. A failed open may be wrapped too, as
// negative values are not closed.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

// Makes a rename in the folder durable. Failure is ignored: by then the file is already in place.
void fsyncDirectory(const fs::path& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Creates a hidden sibling next to `target` that no other process can have prepared.
std::pair<int, fs::path> createSibling(const fs::path& target, unsigned mode) {
    // A bare file name has an empty parent path, which stands for the working directory. Staying
    // in the target's folder keeps both names on one filesystem, as rename() requires.
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path tmp =
            dir / fmt::format("{}{}.{}.tmp", kHiddenWorkPrefix, target.filename().string(), randomSuffix());
        // O_EXCL makes the open fail on an existing name, even a link, so the file is certain to
        // be new.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0)
            return {fd, tmp};
        // Only a name clash is worth another random suffix; other errors would just repeat.
        if (errno != EEXIST)
            fail("Cannot create temporary file in", dir, errno);
    }
    fail("Cannot create temporary file in", dir, EEXIST);
}

// Returns 0 or an errno value instead of throwing, because moveNoReplace needs to recognise EXDEV.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Other errors, EEXIST among them, are final answers. The fallback below cannot move folders,
    // since link() does not accept directories.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // Filesystems without RENAME_NOREPLACE: link() refuses an existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

// Follows a link to its real file, so that the later rename replaces that file and not the link. A
// dangling link throws, while a missing target is returned unchanged for the caller to create.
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

void placeSibling(int fd, const fs::path& tmp, const fs::path& target, bool mustNotExist) {
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(fd) != 0) {
        // Saved because close() and unlink() may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        fail("Cannot write", tmp, err);
    }
    ::close(fd);
    int err = 0;
    // Plain rename() silently replaces an existing target, so it serves only the callers that want
    // that.
    if (mustNotExist)
        err = renameNoReplace(tmp, target);
    else if (::rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        fail(mustNotExist ? "Cannot place" : "Cannot replace", target, err);
    }
    fsyncDirectory(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

// Copies from the current positions to the end of input in blocks of up to 1 MiB. Cleaning up a
// partial output is left to the caller.
void copyContents(int in, int out, const fs::path& src) {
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
    // The size is only a hint that saves reallocations. The loop reads to the end regardless, so
    // files that report size 0, as many in /proc do, are still read in full.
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
        // write() may take less than asked. If 60 of 100 bytes are taken, the next round starts 60
        // bytes further on with 40 left.
        p += n;
        size -= static_cast<size_t>(n);
    }
}

// The target must already exist as a regular file, since its mode and owner are carried over. The
// writer must leave the descriptor open, because it is still used for the mode, the owner and the
// sync. If the writer throws, the old file stays untouched.
void replaceFile(const fs::path& target, const std::function<void(int fd)>& writer) {
    fs::path real = resolveTarget(target);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0)
        fail("Cannot replace", real, errno);
    if (!S_ISREG(st.st_mode))
        fail("Not a regular file:", real, EINVAL);
    // Created with 0600, so the new content is not readable by others before the final mode is
    // set.
    auto [fd, tmp] = createSibling(real, 0600);
    try {
        writer(fd);
        if (::fchmod(fd, st.st_mode & 07777) != 0)
            fail("Cannot set permissions of", tmp, errno);
        // Keep the owner where we may (root or same user); a failure only changes ownership.
        (void)::fchown(fd, st.st_uid, st.st_gid);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    placeSibling(fd, tmp, real, false);
}

void replaceFile(const fs::path& target, std::span<const std::uint8_t> data) {
    // Errors name the target the caller knows, not the temporary file.
    replaceFile(target, [&](int fd) { writeAll(fd, data.data(), data.size(), target); });
}

// Unlike replaceFile, this also creates a missing target and does not carry over the owner.
void writeFileAtomically(const fs::path& target, std::span<const std::uint8_t> data, unsigned mode) {
    fs::path real = resolveTarget(target);
    auto [fd, tmp] = createSibling(real, 0600);
    try {
        writeAll(fd, data.data(), data.size(), real);
        struct stat st {};
        // An existing file keeps its own mode: a target with 0640 stays 0640 even if `mode` says
        // 0600. For a new file `mode` applies exactly, as fchmod() is not subject to the umask.
        unsigned finalMode = ::stat(real.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
        if (::fchmod(fd, finalMode) != 0)
            fail("Cannot set permissions of", tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    placeSibling(fd, tmp, real, false);
}

void writeFileAtomically(const fs::path& target, std::string_view data, unsigned mode) {
    writeFileAtomically(target, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        mode);
}

void copyNoReplace(const fs::path& from, const fs::path& to) {
    FdGuard in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        fail("Cannot open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        fail("Cannot read", from, errno);
    // An early refusal that spares a long copy. Another process may still create the name
    // meanwhile, so the binding check is the rename in placeSibling.
    if (::access(to.c_str(), F_OK) == 0 || errno != ENOENT)
        fail("Cannot copy to", to, EEXIST);
    auto [fd, tmp] = createSibling(to, 0600);
    try {
        copyContents(in.get(), fd, from);
        (void)::fchmod(fd, st.st_mode & 07777);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Passing true makes the final rename fail if the name has been taken since the check above.
    placeSibling(fd, tmp, to, true);
}

void moveNoReplace(const fs::path& from, const fs::path& to) {
    int err = renameNoReplace(from, to);
    if (err == 0)
        return;
    // EXDEV means the two paths lie on different filesystems, where a rename is impossible and the
    // content has to be copied.
    if (err != EXDEV)
        fail("Cannot move to", to, err);
    copyNoReplace(from, to);
    // The source goes only after the copy has been synced and placed. If removing it fails, both
    // files exist and the exception says so.
    if (::unlink(from.c_str()) != 0)
        fail("Copied but cannot remove", from, errno);
}

// Creates the folder on first use and returns the same one afterwards; the lock keeps two threads
// from making one each. If the folder has been deleted meanwhile, a new one is made.
fs::path privateTemporaryDirectory() {
    static std::mutex mutex;
    static fs::path dir;
    std::lock_guard lock(mutex);
    if (!dir.empty() && fs::is_directory(dir))
        return dir;
    fs::path base;
    // The runtime folder belongs to the user alone and is preferred; if it is unset or not
    // writable, the general temporary folder serves.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && ::access(rt, W_OK) == 0)
        base = rt;
    else
        base = fs::temp_directory_path();
    std::string templ = (base / "velmora-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so `templ` holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr)
        fail("Cannot create private temporary folder in", base, errno);
    dir = templ; // mkdtemp creates it with mode 0700
    // Nothing in it outlives the process (fallbacks that use it are announced as not
    // durable), so it goes at exit instead of piling up in the shared temporary folder.
    std::atexit([] {
        // The handler was registered after `dir` was constructed, so it runs before `dir` is
        // destroyed. The error code overload keeps a failed removal from throwing during exit.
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
    // Two digits per byte with a leading zero, so 0x0a becomes "0a" and the result has 64
    // characters.
    for (std::uint8_t b : md)
        out += fmt::format("{:02x}", b);
    return out;
}

// Hashes `length` bytes from `offset`, or everything up to the end if `length` is negative. A file
// that ends sooner is no error: the digest then covers the bytes that were there.
std::string sha256HexOfFile(const fs::path& path, std::uint64_t offset, std::int64_t length) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Cannot open", path, errno);
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        fail("Cannot seek in", path, errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    // The largest value stands for "no limit"; the end of the file stops the loop long before it
    // runs out.
    std::uint64_t remaining = length < 0 ? UINT64_MAX : static_cast<std::uint64_t>(length);
    while (remaining > 0) {
        // Never asks for more than is left of the range. With full reads, a length of 1500000
        // takes 1048576 bytes and then 451424.
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(remaining, buf.size()));
        ssize_t n = ::read(fd.get(), buf.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("Cannot read", path, errno);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        // Subtracts what was really read, not what was asked for, so short reads do not cut the
        // range.
        remaining -= static_cast<std::uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i)
        out += fmt::format("{:02x}", md[i]);
    return out;
}

} // namespace KestruneCore
