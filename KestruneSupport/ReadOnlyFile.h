#pragma once

#include "KestruneSupport/FileOps.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace KestruneSupport {

// A file of the user's opened for reading. Opening never waits: O_NONBLOCK keeps a FIFO from
// waiting for a writer for ever, and anything but a regular file is refused before a byte is read,
// so a FIFO, socket or device under an audio name is a failed read with its reason, not a hang.
// Reads block as usual afterwards.
class ReadOnlyFile {
public:
    // Throws FileOpError (errno EINVAL for a file that is not a regular one, its kind in the message;
    // ELOOP for a symbolic link when `followSymlinks` is false).
    explicit ReadOnlyFile(const std::filesystem::path& path, bool followSymlinks = true);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Bytes read from `offset` on into `out`: fewer only at the end of the file or on an error.
    std::size_t readAt(std::int64_t offset, std::span<std::uint8_t> out) const {
        return preadFully(fd_, offset, out);
    }
    // Reads exactly `count` bytes at `offset`; false when the file ends first. Throws FileOpError on
    // a read error.
    bool readAt(std::uint64_t offset, void* out, std::size_t count) const;

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Why `path` cannot be opened as a ReadOnlyFile ("it is a FIFO", "No such file or directory"), or
// nullopt when it can; for readers that open the file themselves (FFmpeg) and must not be handed
// anything that would block them.
std::optional<std::string> unreadableFileReason(const std::filesystem::path& path);

// "a FIFO", "a socket", "a device", "a folder": what a non-regular st_mode is, for messages.
std::string fileKindName(unsigned mode);

} // namespace KestruneSupport
