#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/UniqueFd.h"

namespace KestruneSupport {

// Tag writes that change a file in place, made safe against a kill or a crash at any moment.
// Before the region is touched, an entry holding its old and new bytes, the file's identity
// (device, inode, size, modification time) and, from writers that have them, the SHA-256 of its
// stretches (before the audio, the audio, after it) is written and synced; then the region is written and
// synced; then the entry is removed. An entry still there belongs to a write that did not finish: rolling it
// back puts the old bytes and modification time back, but only into the same file at the same size whose
// region holds nothing but the old and the new bytes (and, given the file's hash, only when that gives
// exactly the file the entry describes), so another program's change is never overwritten. Entries
// go into slot files in one folder of our own, each locked by the write that uses it and kept for
// the next one (so a write creates, syncs and removes no name in the folder); a finished write
// overwrites the start of its slot.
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
    // The same for writers that have not hashed the file (the codec): the region's bytes decide
    // a rollback, and the file is not read beyond the region.
    void writeInPlace(const std::filesystem::path& file, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes);
    // Rolls back the unfinished write of `file`, if there is one: called before the file is next
    // read or written. Never throws; what it finds is logged.
    void settle(const std::filesystem::path& file);
    // Rolls back every unfinished write; returns how many entries were handled.
    int settleAll();
    // How many entries of unfinished writes the folder holds (none after every finished write and
    // every settle).
    int pendingEntries() const;
    // The same on a thread of its own (at start-up, off the caller's thread), then `then` on that
    // thread; `settle` of a file meanwhile waits for the rollbacks.
    void settleAllInBackground(std::function<void()> then = {});

private:
    void write(const std::filesystem::path& file, std::uint64_t offset, std::span<const std::uint8_t> bytes,
               const StretchHashes* identity, const std::function<void()>& beforeDone);
    // Opens and locks the first slot no other writer holds, settling an unfinished write a killed
    // writer left in it first.
    UniqueFd claimSlot(std::filesystem::path& path);
    std::vector<std::filesystem::path> entryFiles() const;
    // Rolls back the entry `entryFd` holds where that is safe: done when the entry can go, kept when
    // its rollback failed and must be tried again.
    enum class Settled { done, kept };
    Settled settleEntry(int entryFd, const std::filesystem::path& entryFile);

    std::filesystem::path dir_;
    DebugLog& log_;
    std::mutex mutex_;
    std::thread background_;
};

} // namespace KestruneSupport
