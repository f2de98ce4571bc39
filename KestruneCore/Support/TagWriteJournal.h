#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "KestruneCore/Support/DebugLog.h"
#include "KestruneCore/Support/FileOps.h"

namespace KestruneCore {

// Tag writes that change a file in place, made safe against a kill or a crash at any moment.
// Before the region is touched, an entry holding its old bytes, the file's identity (device,
// inode, size, modification time) and the SHA-256 of its stretches is written and synced;
// then the region is written and synced; then the entry is removed. An entry still there belongs
// to a write that did not finish: rolling it back puts the old bytes and modification time back,
// but only when that gives exactly the file the entry describes, so a file changed since is never
// overwritten. Entries are files named after the target's path in one folder of our own.
class TagWriteJournal {
public:
    // Creates the folder when missing; a failure shows at the first write.
    explicit TagWriteJournal(std::filesystem::path dir, DebugLog& log = DebugLog::shared());
    // "TagBackups/Journal" in the data folder: the journal the program rolls back at start-up, for
    // writers that are given none of their own. Created on first use.
    static TagWriteJournal& shared();
    ~TagWriteJournal();
    TagWriteJournal(const TagWriteJournal&) = delete;
    TagWriteJournal& operator=(const TagWriteJournal&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    // Writes `bytes` over the file from `offset` on; only the stretch from the first to the last
    // byte that differs from the file's is journalled and written, and bytes the file already holds
    // leave it untouched. A failure after the entry is written puts the old bytes back before it is
    // thrown (FileOpError; FilePermissionError for a file the caller
    // may not write).
    // `identity` is the file's as the caller read it (its lengths add up to the file's size).
    // `beforeDone` runs once the region is synced, before the entry goes: what must reach storage
    // before the write may count as done (its backup), synced meanwhile; when it throws, the write
    // is rolled back.
    void writeInPlace(const std::filesystem::path& file, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes, const StretchHashes& identity,
                      const std::function<void()>& beforeDone = {});
    // The same for writers that have not hashed the file: the whole file is hashed here, through
    // the descriptor the region is written through.
    void writeInPlace(const std::filesystem::path& file, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes);
    // Rolls back the unfinished write of `file`, if there is one: called before the file is next
    // read or written. Never throws; what it finds is logged.
    void settle(const std::filesystem::path& file);
    // Rolls back every unfinished write; returns how many entries were handled.
    int settleAll();
    // The same on a thread of its own (at start-up, off the caller's thread), then `then` on that
    // thread; `settle` of a file meanwhile waits for the rollbacks.
    void settleAllInBackground(std::function<void()> then = {});

    // Where the entry of a file's unfinished write lies.
    std::filesystem::path entryPath(const std::filesystem::path& file) const;

private:
    void write(const std::filesystem::path& file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
               const StretchHashes* identity, const std::function<void()>& beforeDone);
    void settleEntry(const std::filesystem::path& entry);

    std::filesystem::path dir_;
    DebugLog& log_;
    std::mutex mutex_;
    std::thread background_;
};

} // namespace KestruneCore
