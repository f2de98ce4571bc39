#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "DurudEzovoz/Model/Bytes.h"
#include "DurudEzovoz/Streaming/FileReader.h"

namespace DurudEzovoz {

// Positioned writes, appends and chunked copies into a file that is opened without truncation.
// Operating-system failures throw StreamingError::writeFailed with the system's message.
class FileWriter {
public:
    // Creates the file when missing; throws StreamingError::cannotOpenFile.
    explicit FileWriter(const std::filesystem::path& path);
    // Adopts an already open descriptor (for example the temporary sibling of a safe replace);
    // the writer does not close it.
    static FileWriter adopt(int fd, const std::filesystem::path& forMessages);

    const std::filesystem::path& url() const { return path_; }

    void write(ByteView data, std::uint64_t offset);
    void write(ByteView data); // append
    void copyChunked(const FileReader& reader, std::uint64_t offset, std::uint64_t count,
                     std::int64_t bufferSize = StreamingConstants::defaultBufferSize);
    void truncate(std::uint64_t length);
    void synchronize();
    void close();

private:
    FileWriter() = default;
    std::filesystem::path path_;
    std::shared_ptr<SharedFileHandle> handle_;
    int fd_ = -1;
    std::uint64_t position_ = 0;
};

} // namespace DurudEzovoz
