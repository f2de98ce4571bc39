#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace KestruneSupport {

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

// The destination of a move or copy that must not replace anything exists.
class FileExistsError : public FileOpError {
public:
    using FileOpError::FileOpError;
};

// Throws the error for `what` failing on `path` with `errorNumber`: FileExistsError for EEXIST,
// FilePermissionError for a refused access or a read-only file system, FileOpError otherwise.
[[noreturn]] void throwFileError(const std::string& what, const std::filesystem::path& path, int errorNumber);

// Hidden working files left next to user files start with this prefix.
inline constexpr const char* kHiddenWorkPrefix = ".velmora-";

// Reads a whole file; throws FileOpError.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);

// Writes every byte to fd, retrying on EINTR; throws FileOpError.
void writeAll(int fd, const void* data, std::size_t size, const std::filesystem::path& forMessage = {});

// Reads into the whole of `into` from `offset` on, retrying on EINTR and short reads, and returns the
// bytes read: fewer only at the end of the file or on a read error (errno then says which: 0 at the
// end). Callers that probe a file treat both as "no more bytes"; a negative offset reads nothing.
std::size_t preadFully(int fd, std::int64_t offset, std::span<std::uint8_t> into);

// Whether something exists at each of `count` paths (symbolic links followed), by a few threads
// when there are many: on a slow or cold disk the checks wait for the file system, not for the
// processor. `path(i)` is called from those threads and must not change what it reads meanwhile.
std::vector<bool> filesExist(std::size_t count, const std::function<const std::string&(std::size_t)>& path);

// A process-private temporary folder: mkdtemp with mode 0700 under $XDG_RUNTIME_DIR when
// set, else under the system temporary directory. Created once per process, never a fixed name,
// and removed with its contents when the process exits.
std::filesystem::path privateTemporaryDirectory();

} // namespace KestruneSupport
