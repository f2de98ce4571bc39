#pragma once

#include <cstdint>
#include <filesystem>

namespace KestruneSupport {

// Moves without ever replacing an existing destination (renameat2 RENAME_NOREPLACE).
// Across filesystems: copy, fsync, rename into place without replacing, unlink the source.
// Throws FileExistsError when the destination exists, FileOpError otherwise.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same rename without replacing, of names relative to open folders (AT_FDCWD for paths), so
// that a folder swapped for a symbolic link cannot send it elsewhere; never copies. Returns 0 or
// the errno (EEXIST when the destination exists).
int renameNoReplaceAt(int fromFolder, const char* from, int toFolder, const char* to);
// Copies to a destination that must not exist yet (same no-replace placing), keeping mode and
// modification time. The copy is synced before it gets its name; `unsynced` leaves that to the
// kernel, for copies whose source stays where it is (a crash can then cost the copy, never the
// source), as cp does.
enum class CopyDurability { synced, unsynced };
void copyNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                   CopyDurability durability = CopyDurability::synced);

// Appends exactly `length` bytes of `in`, starting at `offset`, to `out`, in the kernel where it
// can (copy_file_range), so large files never pass through this process's memory. Throws
// FileOpError, also when `in` ends early.
void copyFileRange(int in, std::uint64_t offset, std::uint64_t length, int out,
                   const std::filesystem::path& forMessage = {});

} // namespace KestruneSupport
