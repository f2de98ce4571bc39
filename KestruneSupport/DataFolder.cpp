/*
 * Works out where the application keeps its data and logs for the current user, and creates those
 * folders on request. Location helpers only build paths; the directory functions pass such a path
 * through ensurePrivateDirectory, which creates it and hands it back.
 */
#include "KestruneSupport/DataFolder.h"

#include "KestruneSupport/AppIdentity.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace KestruneSupport {

namespace {

fs::path ensurePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is not an error here, so repeated calls are fine.
    fs::create_directories(dir, ec);
    if (ec)
        throw fs::filesystem_error("Cannot create folder", dir, ec);
    // Library, logs and backups hold the user's paths: keep them private.
    ::chmod(dir.c_str(), 0700);
    return dir;
}

fs::path applicationSupportLocation(const std::string& appID) {
    fs::path base;
    // A relative XDG_DATA_HOME is ignored like an empty one; otherwise the data would move with
    // the working directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else
        base = homeDirectory() / ".local" / "share";
    return base / appID;
}

} // namespace

fs::path homeDirectory() {
    // An empty HOME counts as unset. The root folder is the last resort, so the result is never an
    // empty path.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string loginName() {
    // The account database comes before the environment here, the reverse of homeDirectory, so
    // USER matters only when there is no entry.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name)
        return pw->pw_name;
    if (const char* user = std::getenv("USER"))
        return user;
    return {};
}

fs::path applicationSupportDirectory() {
    return applicationSupportDirectory(kAppID);
}

fs::path applicationSupportDirectory(const std::string& appID) {
    return ensurePrivateDirectory(applicationSupportLocation(appID));
}

fs::path logsDirectory(const std::string& appID) {
    // The parent gets its own call because creating "Logs" alone would also create the parent, but
    // set mode 0700 only on the last folder.
    ensurePrivateDirectory(applicationSupportLocation(appID));
    return ensurePrivateDirectory(logsDirectoryLocation(appID));
}

fs::path logsDirectoryLocation(const std::string& appID) {
    return applicationSupportLocation(appID) / "Logs";
}

} // namespace KestruneSupport
