#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace KestruneCore {

// Errors of the file helpers carry errno and the path in their message.
class FileOpError : public std::runtime_error {
public:
    FileOpError(std::string message, int errorNumber, std::filesystem::path path);
    int errorNumber() const { return errno_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int errno_;
    std::filesystem::path path_;
};

// The caller may not write a file (or create one in its folder).
class FilePermissionError : public FileOpError {
public:
    using FileOpError::FileOpError;
};

// Hidden working files left next to user files start with this prefix.
inline constexpr const char* kHiddenWorkPrefix = ".velmora-";

// Reads a whole file; throws FileOpError.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Replaces `target` with new content without ever writing into it. The content goes into a new
// file in the target's folder: unnamed (O_TMPFILE) while it is written, so a process killed
// meanwhile leaves nothing; where the filesystem has no unnamed files, a hidden sibling opened with
// O_CREAT|O_EXCL|O_NOFOLLOW. It is fsynced, takes the target's owner, group, permission bits and
// extended attributes, is linked under a hidden name and renamed over the target. A symlinked target
// is resolved first so the link itself survives; other hard links of the target keep the old
// content (a rename cannot keep them). The writer receives an open fd; when it throws, the target
// is untouched and no file is left. A target the caller may not write is refused with
// FilePermissionError before anything is created: the rename is no way around its mode.
//
// Only the step from link to rename can leave a name behind (a kill between two system calls):
// that hidden file is complete and locked while its writer lives; the next replace of the same
// target removes it once no process holds it.
//
// `beforePlacing`, when given, runs once the new content is synced, before it takes the target's
// name: what must reach storage before the new file may (a backup of the old one, synced
// meanwhile); when it throws, the target is untouched.
void replaceFile(const std::filesystem::path& target, const std::function<void(int fd)>& writer,
                 const std::function<void()>& beforePlacing = {});
void replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data);
// The same replacement for a caller that writes the new file in steps of its own: made (and the
// target checked) as replaceFile makes it, written through fd(), and put in the target's place by
// place(), which does what replaceFile does once its writer returns. Dropped unplaced, it leaves
// the target untouched and no file behind.
class FileReplacement {
public:
    explicit FileReplacement(const std::filesystem::path& target);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Open for reading and writing; a named one is made by the first call.
    int fd() const;
    // Whether the new file will bear its hidden name beside the target while it is written, as on
    // filesystems without unnamed files: a kill from the first fd() on leaves that name behind.
    bool named() const;
    // A path that opens the new file for reading before it is placed, when it may have no name.
    std::filesystem::path contentPath() const;
    void place(const std::function<void()>& beforePlacing = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};
// Writes a new file or replaces an existing one the same way (for our own files, too).
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                         unsigned mode = 0644);
void writeFileAtomically(const std::filesystem::path& target, std::string_view data, unsigned mode = 0644);

// The hidden name under which a replacement of `target` is linked before it is renamed over it.
std::filesystem::path replacementPath(const std::filesystem::path& target);
// Removes the hidden working files that killed writers left in `folder` (those no live process
// holds); returns how many. Never throws: a folder that cannot be listed has none to remove.
int removeStaleWorkFiles(const std::filesystem::path& folder);
// The same for a job that writes many files: each folder is listed once, however many of its files
// the job writes, so that N writes into one folder read it once instead of N times. A leftover
// comes only from a writer that was killed, never from this process while it lives; one that another
// process leaves meanwhile goes with the folder's next job, undo or start-up. Safe across threads.
class WorkFileSweep {
public:
    // Removes the leftovers in `folder` unless this sweep already has; returns how many.
    int operator()(const std::filesystem::path& folder);

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> swept_;
};

// Writes every byte to fd, retrying on EINTR; throws FileOpError.
void writeAll(int fd, const void* data, std::size_t size, const std::filesystem::path& forMessage = {});

// Reads into the whole of `into` from `offset` on, retrying on EINTR and short reads, and returns the
// bytes read: fewer only at the end of the file or on a read error (errno then says which: 0 at the
// end). Callers that probe a file treat both as "no more bytes"; a negative offset reads nothing.
std::size_t preadFully(int fd, std::int64_t offset, std::span<std::uint8_t> into);

// Moves without ever replacing an existing destination (renameat2 RENAME_NOREPLACE).
// Across filesystems: copy, fsync, rename into place without replacing, unlink the source.
// Throws FileExistsError when the destination exists, FileOpError otherwise.
class FileExistsError : public FileOpError {
public:
    using FileOpError::FileOpError;
};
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

// Whether something exists at each of `count` paths (symbolic links followed), by a few threads
// when there are many: on a slow or cold disk the checks wait for the file system, not for the
// processor. `path(i)` is called from those threads and must not change what it reads meanwhile.
std::vector<bool> filesExist(std::size_t count, const std::function<const std::string&(std::size_t)>& path);

// A process-private temporary folder: mkdtemp with mode 0700 under $XDG_RUNTIME_DIR when
// set, else under the system temporary directory. Created once per process, never a fixed name,
// and removed with its contents when the process exits.
std::filesystem::path privateTemporaryDirectory();

// The 32-byte SHA-256 digest.
std::array<std::uint8_t, 32> sha256Digest(std::span<const std::uint8_t> data);
// SHA-256 as lower-case hex.
std::string sha256Hex(std::span<const std::uint8_t> data);
// SHA-256 of the byte range [offset, offset+length) of a file (length -1: to the end).
std::string sha256HexOfFile(const std::filesystem::path& path, std::uint64_t offset = 0,
                            std::int64_t length = -1);
// The same over an open file, read in chunks with pread (the descriptor's offset is left alone),
// after the bytes of `before` when given.
std::string sha256HexOfDescriptor(int fd, std::uint64_t offset = 0, std::int64_t length = -1,
                                  const std::filesystem::path& forMessage = {},
                                  std::span<const std::uint8_t> before = {});

// A file's identity as a tag write takes it: the SHA-256 of each of its consecutive stretches (the
// bytes before the audio, the audio, the bytes after it), read in one pass that hashes each byte
// once and gives the audio's hash with it.
struct HashedStretch {
    std::uint64_t length = 0;
    std::string sha256;
    bool operator==(const HashedStretch&) const = default;
};
using StretchHashes = std::vector<HashedStretch>;
// Hashes the stretches of `lengths`, the first from the file's start. The bytes of `overlay`, when
// given, stand in for the file's from `overlayAt` on (the file as it was before a region was
// written). Throws FileOpError, also when the file ends before the last stretch does.
StretchHashes sha256OfStretches(int fd, std::span<const std::uint64_t> lengths,
                                const std::filesystem::path& forMessage = {},
                                std::span<const std::uint8_t> overlay = {}, std::uint64_t overlayAt = 0);

// Appends exactly `length` bytes of `in`, starting at `offset`, to `out`, in the kernel where it
// can (copy_file_range), so large files never pass through this process's memory. Throws
// FileOpError, also when `in` ends early.
void copyFileRange(int in, std::uint64_t offset, std::uint64_t length, int out,
                   const std::filesystem::path& forMessage = {});
// Appends the same bytes through this process instead, and returns their SHA-256: each piece read
// from `in` is hashed, written to `out` (open for reading too), read back from it and compared, so
// the hash is that of bytes the file is proved to hold, not only of bytes handed to the kernel.
// What it has written goes to the disk as it copies on (a flush afterwards finds little left).
// Throws FileOpError when `in` ends early or `out` reads back other bytes than were written.
std::string copyFileRangeHashed(int in, std::uint64_t offset, std::uint64_t length, int out,
                                const std::filesystem::path& forMessage = {});

} // namespace KestruneCore
