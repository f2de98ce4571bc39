/*
 * Writes to a file at a given offset, at its end, or by copying a range out of a FileReader.
 * position_ is the writer's own cursor: a completed write leaves it just after the bytes written,
 * and copyChunked starts there and moves it on. A writer opened by path owns its descriptor
 * through handle_, while an adopted one has only fd_, so the operations work on fd_.
 */
#include "DurudEzovoz/Streaming/FileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace DurudEzovoz {

FileWriter::FileWriter(const std::filesystem::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw StreamingError::cannotOpenFile(path.string());
    handle_ = std::make_shared<SharedFileHandle>(fd);
    fd_ = fd;
}

FileWriter FileWriter::adopt(int fd, const std::filesystem::path& forMessages) {
    FileWriter w;
    w.path_ = forMessages;
    w.fd_ = fd;
    // An adopted descriptor may already have been written to, so the cursor starts at its current
    // position, or at 0 when it cannot seek.
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    w.position_ = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
    return w;
}

namespace {
void pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR)
            continue;
        // A return of zero sets no errno, so EIO is reported in its place; continuing instead
        // could loop for ever.
        if (w <= 0)
            throw StreamingError::writeFailed(fmt::format("{}.", std::strerror(w < 0 ? errno : EIO)));
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
}
} // namespace

void FileWriter::write(ByteView data, std::uint64_t offset) {
    if (fd_ < 0)
        throw StreamingError::writeFailed("The file is closed.");
    pwriteAll(fd_, data.data(), data.size(), offset);
    position_ = offset + data.size();
}

void FileWriter::write(ByteView data) {
    if (fd_ < 0)
        throw StreamingError::writeFailed("The file is closed.");
    // The end is looked up on each call, so an append ignores position_ and follows whatever the
    // file holds now.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0)
        throw StreamingError::writeFailed(fmt::format("{}.", std::strerror(errno)));
    write(data, static_cast<std::uint64_t>(end));
}

void FileWriter::copyChunked(const FileReader& reader, std::uint64_t offset, std::uint64_t count,
                             std::int64_t bufferSize) {
    if (bufferSize < StreamingConstants::minimumBufferSize ||
        bufferSize > StreamingConstants::maximumBufferSize)
        throw StreamingError::invalidBufferSize(bufferSize);
    if (offset > reader.fileSize() || reader.fileSize() - offset < count)
        throw StreamingError::outOfBounds(offset, reader.fileSize());
    // The kernel copies where it can: no byte passes through this process, and filesystems that
    // share extents copy none. Whatever it does not copy (another filesystem, an older kernel, an
    // error) goes in chunks, where a real read or write error is reported.
    std::uint64_t done = 0;
    const int in = reader.descriptor();
    while (done < count && in >= 0 && fd_ >= 0) {
        // Passing explicit offsets keeps copy_file_range from moving the file position of either
        // descriptor.
        loff_t from = static_cast<loff_t>(offset + done);
        loff_t to = static_cast<loff_t>(position_);
        ssize_t n =
            ::copy_file_range(in, &from, fd_, &to, std::min<std::uint64_t>(count - done, 1u << 30), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Leaves the loop without throwing. done and position_ count exactly what was copied, so
        // if 3000 of 10000 bytes went through, the chunked copy resumes with the remaining 7000.
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
        position_ += static_cast<std::uint64_t>(n);
    }
    if (done < count)
        reader.readChunked(offset + done, count - done, bufferSize,
                           [&](ByteView chunk, std::uint64_t, std::uint64_t) { write(chunk, position_); });
}

// A closed writer reports EBADF, because errno says nothing useful when ftruncate was not called.
// position_ is not changed.
void FileWriter::truncate(std::uint64_t length) {
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        throw StreamingError::writeFailed(fmt::format("{}.", std::strerror(fd_ < 0 ? EBADF : errno)));
}

void FileWriter::synchronize() {
    if (fd_ < 0 || ::fsync(fd_) != 0)
        throw StreamingError::writeFailed(fmt::format("{}.", std::strerror(fd_ < 0 ? EBADF : errno)));
}

// For an adopted descriptor handle_ is empty, so this only makes the writer refuse further use.
void FileWriter::close() {
    if (handle_)
        handle_->close();
    fd_ = -1;
}

} // namespace DurudEzovoz
