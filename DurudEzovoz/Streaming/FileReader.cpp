/*
 * Opens a regular file and reads byte ranges from it by absolute offset. The constructor records
 * the size once, and later range checks compare against that value before the descriptor is used.
 * Reading goes through pread, which leaves the descriptor's own file position alone, so copies of
 * a reader that share one handle do not disturb each other. Calling close() on one copy closes the
 * descriptor for all of them.
 */
#include "DurudEzovoz/Streaming/FileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "KestruneSupport/ReadOnlyFile.h"

namespace DurudEzovoz {

using KestruneSupport::fileKindName;

SharedFileHandle::~SharedFileHandle() {
    close();
}

// Setting fd_ to -1 lets the destructor run after an explicit close without closing the same
// number again, which by then could belong to another file.
void SharedFileHandle::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

FileReader::FileReader(const std::filesystem::path& path) : path_(path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw StreamingError::fileNotFound(path.string());
    // As every reader of the user's files: the open never waits (a FIFO would wait for a writer for
    // ever) and only a regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A socket fails to open with ENXIO; the mode from lstat then allows a message that names the
    // kind of file.
    if (fd < 0 && errno == ENXIO && !S_ISREG(st.st_mode))
        throw StreamingError::readFailed(
            fmt::format("it is {}, not an audio file.", fileKindName(st.st_mode)));
    if (fd < 0)
        throw StreamingError::cannotOpenFile(path.string());
    // The handle takes ownership before the checks below, so a throw from any of them still closes
    // the descriptor.
    handle_ = std::make_shared<SharedFileHandle>(fd);
    // The open descriptor is examined again because lstat does not follow a symbolic link, and the
    // path may have come to name another file since.
    if (::fstat(fd, &st) != 0)
        throw StreamingError::cannotOpenFile(path.string());
    if (!S_ISREG(st.st_mode))
        throw StreamingError::readFailed(
            fmt::format("it is {}, not an audio file.", fileKindName(st.st_mode)));
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        throw StreamingError::cannotOpenFile(path.string());
    fileSize_ = static_cast<std::uint64_t>(end);
}

void FileReader::read(std::uint64_t offset, std::uint8_t* into, std::int64_t count) const {
    // Subtracting offset from the size, once it is known not to exceed it, avoids the overflow
    // that offset + count could have. With size 100 and offset 90, a count of 10 passes and 11 is
    // rejected.
    if (count < 0 || offset > fileSize_ || fileSize_ - offset < static_cast<std::uint64_t>(count))
        throw StreamingError::outOfBounds(offset, fileSize_);
    if (!handle_ || handle_->fd() < 0)
        throw StreamingError::readFailed("The file is closed.");
    std::int64_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(handle_->fd(), into + got, static_cast<std::size_t>(count - got),
                            static_cast<off_t>(offset + static_cast<std::uint64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw StreamingError::readFailed(fmt::format("{} at offset {}.", std::strerror(errno), offset));
        // End of file inside a checked range means the file has shrunk since opening; the length
        // test below reports it.
        if (n == 0)
            break;
        got += n;
    }
    if (got != count)
        throw StreamingError::readFailed(
            fmt::format("Expected {} bytes at offset {}, got {}.", count, offset, got));
}

Bytes FileReader::read(std::uint64_t offset, std::int64_t count) const {
    // The range is checked here too, before the allocation, so an impossible count never sizes a
    // buffer.
    if (count < 0 || offset > fileSize_ || fileSize_ - offset < static_cast<std::uint64_t>(count))
        throw StreamingError::outOfBounds(offset, fileSize_);
    Bytes out(static_cast<std::size_t>(count));
    read(offset, out.data(), count);
    return out;
}

// Reads until pread reports end of file, not up to fileSize_: bytes added since opening are
// included, and a shortened file yields fewer bytes without an error.
Bytes FileReader::readToEnd(std::uint64_t offset) const {
    if (offset > fileSize_)
        throw StreamingError::outOfBounds(offset, fileSize_);
    if (!handle_ || handle_->fd() < 0)
        throw StreamingError::readFailed("The file is closed.");
    Bytes out;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(StreamingConstants::defaultBufferSize));
    std::uint64_t pos = offset;
    while (true) {
        ssize_t n = ::pread(handle_->fd(), buf.data(), buf.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw StreamingError::readFailed(fmt::format("{} at offset {}.", std::strerror(errno), pos));
        if (n == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        pos += static_cast<std::uint64_t>(n);
    }
    return out;
}

// Calls handler in file order with the running total after each chunk. A count of 10000 with
// bufferSize 4096 gives chunks of 4096, 4096 and 1808 bytes and totals of 4096, 8192 and 10000.
// The buffer is reused, so a handler that needs the bytes later must copy them.
void FileReader::readChunked(std::uint64_t offset, std::uint64_t count, std::int64_t bufferSize,
                             const ChunkHandler& handler) const {
    if (bufferSize < StreamingConstants::minimumBufferSize ||
        bufferSize > StreamingConstants::maximumBufferSize)
        throw StreamingError::invalidBufferSize(bufferSize);
    if (offset > fileSize_ || fileSize_ - offset < count)
        throw StreamingError::outOfBounds(offset, fileSize_);
    if (count == 0)
        return;
    if (!handle_ || handle_->fd() < 0)
        throw StreamingError::readFailed("The file is closed.");
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(count, bufferSize)));
    std::uint64_t done = 0;
    while (done < count) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buf.size()));
        // Fill the whole chunk when the file delivers, so chunks are exactly bufferSize long.
        std::size_t got = 0;
        while (got < want) {
            ssize_t n =
                ::pread(handle_->fd(), buf.data() + got, want - got, static_cast<off_t>(offset + done + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw StreamingError::readFailed(
                    fmt::format("{} at offset {}.", std::strerror(errno), offset + done + got));
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // If the file ends partway through a chunk, the short piece is delivered first and the
        // next pass, which gets nothing, throws here.
        if (got == 0)
            throw StreamingError::readFailed(
                fmt::format("Unexpected end of file at offset {}.", offset + done));
        done += got;
        handler(ByteView(buf.data(), got), done, count);
    }
}

void FileReader::close() {
    if (handle_)
        handle_->close();
}

} // namespace DurudEzovoz
