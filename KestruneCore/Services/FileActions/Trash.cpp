/*
 * Moves an item into a trash folder and writes the .trashinfo file that records where it came from
 * and when it was deleted. Locating prefers the home trash when it lies on the item's device, and
 * otherwise looks at the top folder of the item's own filesystem. The move then claims a free name
 * by creating the info file exclusively, fills it, and moves the item without replacing anything.
 * If a later step fails, the claim is removed again, so the info file stays only when the move has
 * succeeded.
 */
#include "KestruneCore/Services/FileActions/Trash.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneCore/Services/FileActions/FilenameConflictResolver.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileMoves.h"
#include "KestruneSupport/FileURL.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw KestruneSupport::FileOpError(fmt::format("{} \"{}\": {}", what, path.string(), std::strerror(err)),
                                       err, path);
}

// A folder of ours: created with mode 0700 when missing; it must be a real folder (not a
// symbolic link) owned by the user.
bool ensurePrivateFolder(const fs::path& folder, uid_t uid) {
    // An existing entry is accepted at first, because the lstat below decides: it does not follow
    // links, so a symbolic link to a folder is refused.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool ensureTrashFolder(const fs::path& folder, uid_t uid) {
    // The order matters: mkdir creates one level only, so the trash folder must exist before its
    // two subfolders.
    return ensurePrivateFolder(folder, uid) && ensurePrivateFolder(folder / "files", uid) &&
           ensurePrivateFolder(folder / "info", uid);
}

// The .trashinfo form of a path: percent-encoded bytes, "/" kept.
std::string encodedPath(const fs::path& path) {
    static const std::size_t schemeLength = std::strlen("file://");
    return KestruneSupport::fileURLString(path).substr(schemeLength);
}

} // namespace

Trash::Environment Trash::currentEnvironment() {
    Environment env;
    env.uid = ::getuid();
    // A relative path in either variable is ignored. When neither gives an absolute one,
    // `dataHome` stays empty and locate skips the home trash.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        env.dataHome = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        env.dataHome = fs::path(home) / ".local" / "share";
    return env;
}

Trash::Location Trash::locate(const fs::path& item) const {
    struct stat itemStat {};
    // The item itself is examined, not a link's target, so a symbolic link is trashed from the
    // filesystem it lies on.
    if (::lstat(item.c_str(), &itemStat) != 0)
        fail("Cannot move to the trash", item, errno);

    if (!environment_.dataHome.empty()) {
        std::error_code ec;
        // The error is not examined, since the stat that follows shows whether the folder is
        // there.
        fs::create_directories(environment_.dataHome, ec);
        struct stat homeStat {};
        if (::stat(environment_.dataHome.c_str(), &homeStat) == 0 && homeStat.st_dev == itemStat.st_dev) {
            fs::path folder = environment_.dataHome / "Trash";
            // A home trash on the item's device that fails its checks throws here; the folders at
            // the top of the filesystem are not tried in its place.
            if (!ensureTrashFolder(folder, environment_.uid))
                fail("The home trash cannot be used", folder, errno ? errno : EPERM);
            // The empty base tells moveToTrash to record the absolute path.
            return {folder, {}};
        }
    }

    // The top folder of the item's filesystem: climb while the parent lies on the same device.
    std::error_code ec;
    // Only the parent is resolved, so an item that is itself a link is not followed.
    fs::path top = fs::canonical(item.parent_path(), ec);
    if (ec)
        fail("Cannot move to the trash", item, ec.value());
    // For /mnt/usb/music/a.flac with a drive mounted at /mnt/usb, the climb starts at
    // /mnt/usb/music and stops at /mnt/usb, because /mnt is on another device. At the root no
    // relative part is left, which ends the loop too.
    while (top.has_relative_path()) {
        struct stat parentStat {};
        if (::stat(top.parent_path().c_str(), &parentStat) != 0 || parentStat.st_dev != itemStat.st_dev)
            break;
        top = top.parent_path();
    }

    const std::string uid = std::to_string(environment_.uid);
    struct stat sharedStat {};
    const fs::path shared = top / ".Trash";
    // The shared folder is used only if it already exists as a real folder with the sticky bit,
    // which keeps users from removing each other's entries. If the user's subfolder cannot be
    // used, the search goes on to the user's own folder.
    if (::lstat(shared.c_str(), &sharedStat) == 0 && S_ISDIR(sharedStat.st_mode) &&
        (sharedStat.st_mode & S_ISVTX)) {
        if (ensureTrashFolder(shared / uid, environment_.uid))
            return {shared / uid, top};
    }
    const fs::path own = top / (".Trash-" + uid);
    if (ensureTrashFolder(own, environment_.uid))
        return {own, top};
    // EPERM makes the executor choose its sentence about a drive without a usable Trash.
    throw KestruneSupport::FileOpError(
        fmt::format("No usable trash on the filesystem of \"{}\" (tried \"{}\" and \"{}\")", item.string(),
                    (shared / uid).string(), own.string()),
        EPERM, item);
}

fs::path Trash::trashFolderFor(const fs::path& item) const {
    return locate(fs::absolute(item).lexically_normal()).folder;
}

fs::path Trash::moveToTrash(const fs::path& given) const {
    const fs::path item = fs::absolute(given).lexically_normal();
    const Location location = locate(item);
    std::error_code ec;
    // The base is a resolved path, so the parent is resolved as well before the two are compared.
    // With base /mnt/usb the item /mnt/usb/music/a.flac is recorded as music/a.flac.
    const fs::path original =
        location.pathBase.empty()
            ? item
            : (fs::canonical(item.parent_path(), ec) / item.filename()).lexically_relative(location.pathBase);
    const std::string info =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", encodedPath(original),
                    KestruneSupport::formatLocal(KestruneSupport::Date::now(), "%Y-%m-%dT%H:%M:%S"));

    const std::string name = item.filename().string();
    for (unsigned long n = 0;; ++n) {
        // The second try is numbered 2: "a.flac", then "a (2).flac", then "a (3).flac".
        const std::string candidate =
            n == 0 ? name : FilenameConflictResolver::decoratedName(name, std::to_string(n + 1));
        const fs::path infoFile = location.folder / "info" / (candidate + ".trashinfo");
        const fs::path target = location.folder / "files" / candidate;
        // The info file claims the name: whoever creates it first owns it.
        int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a name already claimed leads to another try; any other error would recur with
            // the next name, so it is thrown.
            if (errno == EEXIST)
                continue;
            fail("Cannot write trash information in", location.folder, errno);
        }
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) { // a leftover without its info file
            ::close(fd);
            ::unlink(infoFile.c_str());
            continue;
        }
        // Not synced: after a crash between the two steps the item is at worst in the trash
        // without its information, never lost.
        try {
            KestruneSupport::writeAll(fd, info.data(), info.size(), infoFile);
        } catch (...) {
            ::close(fd);
            ::unlink(infoFile.c_str());
            throw;
        }
        ::close(fd);
        // The target may have appeared since the lstat above. That case gives up the claim and
        // tries the next name, while other errors remove the info file and reach the caller.
        try {
            KestruneSupport::moveNoReplace(item, target);
        } catch (const KestruneSupport::FileExistsError&) {
            ::unlink(infoFile.c_str());
            continue;
        } catch (...) {
            ::unlink(infoFile.c_str());
            throw;
        }
        return target;
    }
}

} // namespace KestruneCore
