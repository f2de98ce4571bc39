/*
 * Copies a library database and a bookmark file from an old folder into the current one, until a
 * flag in the key-value store records that this is done. The entry point works out both folders
 * from the environment and hands them to run, which copies the two items independently. Each copy
 * reports true when nothing is left to do for it, and the flag is set only when both do, so a
 * failure is tried again on a later call.
 */
#include "KestruneCore/Services/Library/LegacySandboxMigration.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/FileMoves.h"

namespace KestruneCore {

namespace {

// Existence of the name itself, a dangling symbolic link included.
bool nameExists(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

const char* const kDatabaseFiles[] = {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"};

// The database goes over with its write-ahead log and shared-memory file, or not at all: pairing
// it with another database's log would damage it.
bool copyDatabase(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Nothing to carry over counts as success, so an old folder without a database does not hold
    // the flag back.
    if (!nameExists(from / "library.sqlite"))
        return true;
    // Any of the three names at the target stops the copy. If library.sqlite is among them the
    // result is true; a lone library.sqlite-wal gives false.
    for (const char* name : kDatabaseFiles)
        if (nameExists(to / name))
            return nameExists(to / "library.sqlite"); // ours already, or a stray file: retry later
    std::vector<std::filesystem::path> copied;
    for (const char* name : kDatabaseFiles) {
        if (!nameExists(from / name))
            continue;
        try {
            KestruneSupport::copyNoReplace(from / name, to / name);
            copied.push_back(to / name);
        } catch (const std::exception&) {
            std::error_code ec;
            // A library.sqlite left here without its log would pass for ours on the next run, and
            // the log would never follow.
            for (const auto& p : copied)
                std::filesystem::remove(p, ec);
            return false;
        }
    }
    return true;
}

bool copyBookmarks(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (nameExists(to / "bookmarks.json") || !nameExists(from / "bookmarks.json"))
        return true;
    try {
        KestruneSupport::copyNoReplace(from / "bookmarks.json", to / "bookmarks.json");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::filesystem::path LegacySandboxMigration::legacyFolder(const std::filesystem::path& home,
                                                           const std::string& bundleID) {
    return home / ".var" / "app" / bundleID / "data" / bundleID;
}

void LegacySandboxMigration::runIfNeeded(const std::string& bundleID,
                                         KestruneSupport::KeyValueStore& defaults) {
    if (defaults.boolOr(kDoneKey, false))
        return;
    const char* home = std::getenv("HOME");
    // Without a home folder the flag stays unset, so a later start that has one still looks.
    if (!home || !*home)
        return;
    const auto legacy = legacyFolder(home, bundleID);
    if (!nameExists(legacy)) {
        defaults.setBool(kDoneKey, true);
        return;
    }
    std::filesystem::path current;
    try {
        current = KestruneSupport::applicationSupportDirectory();
        // A path ending in a slash has an empty last name: /data/app/ becomes /data/app, so that
        // the comparison below sees "app" and does not append the same name twice.
        if (current.filename().empty())
            current = current.parent_path();
        if (current.filename() != bundleID)
            current /= bundleID;
    } catch (const std::exception&) {
        return;
    }
    run(legacy, current, defaults);
}

void LegacySandboxMigration::run(const std::filesystem::path& legacyFolder,
                                 const std::filesystem::path& currentFolder,
                                 KestruneSupport::KeyValueStore& defaults) {
    if (defaults.boolOr(kDoneKey, false))
        return;
    if (!nameExists(legacyFolder)) {
        defaults.setBool(kDoneKey, true);
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(currentFolder, ec);
    // Both copies run before either result is tested, so a failed database copy does not keep the
    // bookmarks back.
    const bool database = copyDatabase(legacyFolder, currentFolder);
    const bool bookmarks = copyBookmarks(legacyFolder, currentFolder);
    if (database && bookmarks)
        defaults.setBool(kDoneKey, true);
}

} // namespace KestruneCore
