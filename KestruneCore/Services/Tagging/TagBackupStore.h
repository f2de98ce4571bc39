#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/TagWriteJournal.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/UUID.h"

namespace KestruneCore {

// A backup whose own bytes are damaged (cut short, a header that does not read, or a file rebuilt
// from it that is not the one it was taken of): no later try can restore from it.
class DamagedBackupError : public KestruneSupport::FileOpError {
public:
    using KestruneSupport::FileOpError::FileOpError;
};

// Where a file's audio payload lies: the bytes a tag write never changes.
struct AudioSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const AudioSpan&) const = default;
};
// Finds the audio payload of an open file; throws when there is none.
using AudioLocator = std::function<AudioSpan(const KestruneSupport::ReadOnlyFile&)>;

// What a tag write changes, kept so that it can be undone: one backup per receipt, named
// "<receipt id>.bak" in one folder, holding the bytes before and after the audio payload, the
// payload's length and the SHA-256 of each of the three stretches of the original file, never the
// audio itself. Restoring rebuilds the old file from the backup and the file's current audio,
// checks it against those hashes and puts it in place through a new file; the backup stays.
// Backups of older versions of the program hold the whole file's SHA-256 instead, which the
// rebuilt file is checked against, or a whole copy, which restores as one. The store also keeps the in-place
// write journal. Errors are the file system's (FileOpError, std::filesystem::filesystem_error), and
// DamagedBackupError for a backup that cannot be restored from; every backup
// and restore is logged under "tagging.backup".
class TagBackupStore {
public:
    // "TagBackups" in the data folder of `bundleID`, created (private) when missing.
    static std::filesystem::path defaultRoot(const std::string& bundleID);

    // Creates the folder when missing; a failure shows at the first snapshot. The journal lives in
    // its "Journal" folder.
    explicit TagBackupStore(std::filesystem::path rootDir,
                            KestruneSupport::DebugLog& log = KestruneSupport::DebugLog::shared());

    const std::filesystem::path& rootDir() const { return rootDir_; }
    KestruneSupport::TagWriteJournal& journal() { return journal_; }
    // Where the backup of a receipt lives: the only place a restore for it is taken from.
    std::filesystem::path backupURL(const KestruneSupport::UUID& receiptID) const;

    // Keeps the bytes of `source` outside `audio` with `identity`, the hashes of the bytes before
    // the audio, of the audio and of the bytes after it (computed by the caller over the same open
    // file); an older backup of the same receipt is replaced. The backup is written, not yet
    // synced: the caller syncs it (`sync`) before the write it backs counts as done, meanwhile
    // writing the file.
    std::filesystem::path snapshot(const KestruneSupport::ReadOnlyFile& source,
                                   const KestruneSupport::UUID& receiptID, AudioSpan audio,
                                   const KestruneSupport::StretchHashes& identity);
    // Puts the backed-up file back at `destination` (a symlinked destination: at the file it
    // names), its audio taken from the destination as `locate` finds it. The backup must be a
    // regular file, not a symbolic link. Hidden working files that killed writers left beside the
    // destination are removed first.
    void restore(const std::filesystem::path& backup, const std::filesystem::path& destination,
                 const AudioLocator& locate);
    // The same, the audio found by the locator added for the destination's extension.
    void restore(const std::filesystem::path& backup, const std::filesystem::path& destination);
    // How the audio of files with a lower-case extension (without the dot) is found; the writers
    // add theirs when they are made.
    void addAudioLocator(const std::string& extension, AudioLocator locate);
    // Forces a backup to storage; throws FileOpError.
    static void sync(const std::filesystem::path& backup);
    // Whether a backup is a whole copy of the file (an older version's).
    static bool holdsWholeFile(const std::filesystem::path& backup);
    // Removes backups older than `retentionSeconds`, then the oldest ones until the rest fit in
    // `maxTotalBytes`. Files that cannot be read or removed are left; a listing error is thrown.
    void cleanup(double retentionSeconds, std::int64_t maxTotalBytes);

private:
    std::filesystem::path rootDir_;
    KestruneSupport::DebugLog& log_;
    KestruneSupport::TagWriteJournal journal_;
    std::mutex locatorsMutex_;
    std::map<std::string, AudioLocator> locators_;
};

} // namespace KestruneCore
