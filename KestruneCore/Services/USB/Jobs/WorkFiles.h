#pragma once

// Work files that the drive measurements leave on a user's stick for the length of a run:
// opened relative to the mount folder's descriptor, never through a symbolic link, created
// exclusively, and checked to lie on the drive's own device (not on something mounted over
// it). Failures throw FileOpError with the file system's error number.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "KestruneSupport/UniqueFd.h"

namespace KestruneCore::workfiles {

// The mount folder itself, opened as a directory without following a link.
struct DriveFolder {
    KestruneSupport::UniqueFd fd;
    dev_t device = 0;
    std::filesystem::path path;
};
DriveFolder openDriveFolder(const std::filesystem::path& mount);

// A fresh regular file `name` in the folder `dir` (open flags besides the creation ones in
// `flags`). A regular file of that name left by an earlier run is removed first; a link or
// anything else of that name is refused and left alone.
KestruneSupport::UniqueFd createWorkFile(int dir, const DriveFolder& drive, const std::string& name,
                                         int flags, const std::filesystem::path& forMessage);
// The folder `name` in the mount folder, created, or emptied when an earlier run left it; a
// link of that name is refused and left alone.
KestruneSupport::UniqueFd createWorkFolder(const DriveFolder& drive, const std::string& name);
// Removes `name` from `dir` (a folder with everything in it), never following a link.
// Returns false when something could not be removed.
bool removeWorkItem(int dir, const std::string& name);

// Turns the page cache off for the descriptor; false where the file system refuses (then
// callers flush and drop the cache with `dropCachedPages` instead).
bool enableDirectIO(int fd);
void dropCachedPages(int fd);

// A buffer aligned for direct I/O.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::size_t size);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Seconds of the clock that keeps counting through suspend (CLOCK_BOOTTIME).
double boottimeSeconds();

} // namespace KestruneCore::workfiles
