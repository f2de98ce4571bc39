/*
 * Replaces a file by building a complete new one and then putting it in the old one's place.
 * Constructing a FileReplacement resolves links, checks the target and records its stat result;
 * the caller then writes through fd(), and place() carries the old attributes over before it hands
 * the file to NewFile for placing. replaceFile runs these steps in one call. writeFileAtomically
 * uses them for an existing target and builds a NewFile directly for a missing one.
 */
#include "KestruneSupport/FileReplace.h"

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/WorkFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace KestruneSupport {

namespace {

fs::path resolveTarget(const fs::path& target) {
    std::error_code ec;
    // A missing target is no link and comes back unchanged, which leaves its absence to the
    // caller's own stat. A dangling link fails in canonical and throws.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::canonical(target, ec);
        if (ec)
            throwFileError("Cannot resolve link", target, ec.value());
        return real;
    }
    return target;
}

// Gives the new file what the old one had besides its content: owner and group (set first, since a
// change of owner may clear mode bits), permission bits, then extended attributes (after the mode,
// because an access-control list is one of them and carries the mode's group bits).
void keepAttributes(int fd, const fs::path& from, const struct stat& old) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        throwFileError("Cannot read the new file for", from, errno);
    // Changed only when it differs, since an unprivileged process may be refused a chown. A
    // refusal throws, so the replacement is given up rather than placed under another owner.
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        throwFileError("Cannot keep the owner and group of", from, errno);
    // The mask drops the file type bits: 0100644 becomes 0644.
    if (::fchmod(fd, old.st_mode & 07777) != 0)
        throwFileError("Cannot keep the permissions of", from, errno);

    std::vector<char> names;
    for (;;) {
        // A null buffer asks only for the size of the list; the second call fills it, and the loop
        // starts over if the list outgrew the buffer.
        ssize_t n = ::llistxattr(from.c_str(), nullptr, 0);
        if (n < 0 && (errno == ENOTSUP || errno == ENOSYS))
            return; // the filesystem has none to keep
        if (n < 0)
            throwFileError("Cannot read the extended attributes of", from, errno);
        names.resize(static_cast<std::size_t>(n));
        if (n == 0)
            return;
        n = ::llistxattr(from.c_str(), names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno != ERANGE) // ERANGE: the list grew in between
            throwFileError("Cannot read the extended attributes of", from, errno);
    }
    std::vector<char> value;
    // The names lie back to back, each ended by a NUL: for "user.a" and "user.b" the list has 14
    // bytes, and at goes 0, 7, 14.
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
            throwFileError(fmt::format("Cannot read extended attribute {} of", name), from, errno);
        // Flags of 0 create the attribute or overwrite one that the new file already has.
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(n), 0) != 0)
            throwFileError(fmt::format("Cannot keep extended attribute {} of", name), from, errno);
    }
}

} // namespace

// Members are initialised in the order of declaration, so real must stay before file, which is
// built from it.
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
        throwFileError("Cannot replace", real, errno);
    if (!S_ISREG(st.st_mode))
        throwFileError("Not a regular file:", real, EINVAL);
    // The caller's own right to write the file decides, not the folder's: a file kept read-only
    // is left as it is. AT_EACCESS asks with the effective ids, the ones the write would use.
    if (::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0)
        throwFileError("No permission to write", real, errno);
    state_ = std::make_unique<State>(std::move(real), st);
}

FileReplacement::~FileReplacement() = default;

int FileReplacement::fd() const {
    // Const can still create the file here, because a unique_ptr does not pass its constness on to
    // the State it points to.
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
    // Owner and mode come from the stat taken at construction, the extended attributes from the
    // target as it is now. Until this step the new file keeps its own 0600 mode, so its content is
    // not opened to others while it is being written.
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
        // The mode argument is not used on this path: an existing file keeps its own permission
        // bits.
        replaceFile(real, data);
        return;
    }
    if (errno != ENOENT)
        throwFileError("Cannot write", real, errno);
    NewFile file(real, 0600);
    writeAll(file.fd(), data.data(), data.size(), real);
    // Widened only once the content is written. Unlike the mode given at creation, fchmod ignores
    // the umask, so the file gets exactly the requested bits.
    if (::fchmod(file.fd(), mode) != 0)
        throwFileError("Cannot set permissions of", real, errno);
    file.place(true);
}

void writeFileAtomically(const fs::path& target, std::string_view data, unsigned mode) {
    writeFileAtomically(target, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                        mode);
}

} // namespace KestruneSupport
