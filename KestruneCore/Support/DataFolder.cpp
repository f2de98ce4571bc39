/*
 * Works out where the application keeps its data and creates those folders on request. Paths are
 * built from the environment first, with the passwd entry and finally "/" as fallbacks for the
 * home folder. applicationSupportPath only computes, while the directory functions also create the
 * folder and narrow its access.
 */
#include "KestruneCore/Support/DataFolder.h"

#include "KestruneCore/Support/AppIdentity.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// An existing folder is no error for create_directories, so its mode is also reset to 0700 on each
// call.
fs::path ensurePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw fs::filesystem_error("Cannot create folder", dir, ec);
    // Library, logs and backups hold the user's paths: keep them private.
    ::chmod(dir.c_str(), 0700);
    return dir;
}

} // namespace

fs::path homeDirectory() {
    // An empty HOME counts as unset; otherwise the data path would become relative to the working
    // directory.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string loginName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name)
        return pw->pw_name;
    if (const char* user = std::getenv("USER"))
        return user;
    return {};
}

fs::path applicationSupportDirectory() {
    return applicationSupportDirectory(kAppID);
}

fs::path applicationSupportPath(const std::string& appID) {
    fs::path base;
    // The XDG rules say a relative XDG_DATA_HOME is to be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        base = xdg;
    else
        base = homeDirectory() / ".local" / "share";
    return base / appID;
}

fs::path applicationSupportDirectory(const std::string& appID) {
    return ensurePrivateDirectory(applicationSupportPath(appID));
}

fs::path logsDirectory() {
    // The argument is evaluated first, so the parent folder is made private before Logs is created
    // in it.
    return ensurePrivateDirectory(applicationSupportDirectory() / "Logs");
}

} // namespace KestruneCore
