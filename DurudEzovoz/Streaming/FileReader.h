#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "DurudEzovoz/Model/Bytes.h"
#include "DurudEzovoz/Streaming/StreamingError.h"

namespace DurudEzovoz {

// An open file descriptor shared by copies of a reader or writer; closed by close() or when
// the last copy goes away.
class SharedFileHandle {
public:
    explicit SharedFileHandle(int fd) : fd_(fd) {}
    ~SharedFileHandle();
    SharedFileHandle(const SharedFileHandle&) = delete;
    SharedFileHandle& operator=(const SharedFileHandle&) = delete;
    int fd() const { return fd_; }
    void close();

private:
    int fd_;
};

// Random-access reads by absolute offset; every bounds check uses the size taken at opening.
class FileReader {
public:
    using ChunkHandler = std::function<void(ByteView chunk, std::uint64_t delivered, std::uint64_t total)>;

    explicit FileReader(const std::filesystem::path& path); // throws StreamingError

    const std::filesystem::path& url() const { return path_; }
    std::uint64_t fileSize() const { return fileSize_; }

    Bytes read(std::uint64_t offset, std::int64_t count) const;
    // Reads into caller memory (no allocation); same checks as read().
    void read(std::uint64_t offset, std::uint8_t* into, std::int64_t count) const;
    Bytes readToEnd(std::uint64_t offset) const;
    void readChunked(std::uint64_t offset, std::uint64_t count, std::int64_t bufferSize,
                     const ChunkHandler& handler) const;
    void close();
    // The open descriptor, -1 once closed (for copies done by the kernel).
    int descriptor() const { return handle_ ? handle_->fd() : -1; }

private:
    std::filesystem::path path_;
    std::shared_ptr<SharedFileHandle> handle_;
    std::uint64_t fileSize_ = 0;
};

// Closes the reader on every way out of a scope, so a rewrite that throws leaves no descriptor open.
struct CloseOnExit {
    FileReader& reader;
    ~CloseOnExit() { reader.close(); }
};

} // namespace DurudEzovoz
