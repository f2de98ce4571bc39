#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "KestruneCore/Support/DebugLog.h"
#include "KestruneCore/Support/UUID.h"

namespace KestruneCore {

// Whole-file copies of audio files taken before a tag write, one per receipt, named
// "<receipt id>.bak" in one folder. Restoring puts a copy back through a new file that replaces
// the destination, and keeps the backup. Errors are the file system's (FileOpError,
// std::filesystem::filesystem_error); every copy and restore is logged under "tagging.backup".
class TagBackupStore {
public:
    // "TagBackups" in the data folder of `bundleID`, created (private) when missing.
    static std::filesystem::path defaultRoot(const std::string& bundleID);

    // Creates the folder when missing; a failure shows at the first snapshot.
    explicit TagBackupStore(std::filesystem::path rootDir, DebugLog& log = DebugLog::shared());

    const std::filesystem::path& rootDir() const { return rootDir_; }
    // Where the backup of a receipt lives: the only place a restore for it is taken from.
    std::filesystem::path backupURL(const UUID& receiptID) const;

    // Copies the file's bytes and permission bits; an older backup of the same receipt is replaced.
    // A caller that will replace the file as a whole, never write into it, passes
    // `sourceWillBeReplaced`: the backup is then a second name of the file itself where the folder
    // is on the file's filesystem and the file has no other name. Nothing changes that file any
    // more once it is replaced, so it is the backup, without a copy; elsewhere it is copied.
    std::filesystem::path snapshot(const std::filesystem::path& sourceURL, const UUID& receiptID,
                                   bool sourceWillBeReplaced = false);
    // Puts the backup's bytes at `destination` (a symlinked destination: at the file it names).
    // The backup must be a regular file, not a symbolic link.
    void restore(const std::filesystem::path& backup, const std::filesystem::path& destination);
    // Removes backups older than `retentionSeconds`, then the oldest ones until the rest fit in
    // `maxTotalBytes`. Files that cannot be read or removed are left; a listing error is thrown.
    void cleanup(double retentionSeconds, std::int64_t maxTotalBytes);

private:
    std::filesystem::path rootDir_;
    DebugLog& log_;
};

} // namespace KestruneCore
