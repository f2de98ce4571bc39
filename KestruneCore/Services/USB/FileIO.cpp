/*
 * Wraps pread, pwrite and eventfd calls so that callers need not handle partial transfers or
 * interrupted calls. Both transfer functions run through one loop that advances buffer and file
 * offset together; the start-of-file readers build on it.
 */
#include "KestruneCore/Services/USB/FileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace KestruneCore::fileio {

namespace {
// Partial progress hides a later failure: if 1000 of 4096 bytes moved before an error, the result
// is 1000. With nothing moved it is 0 at the end or -1 on error.
template <class Transfer> long long transferFull(Transfer transfer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<long long>(done) : static_cast<long long>(n);
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}
} // namespace

long long preadFull(int fd, void* data, std::size_t size, std::int64_t offset) {
    return transferFull(
        [&](std::size_t done) {
            return ::pread(fd, static_cast<char*>(data) + done, size - done,
                           static_cast<off_t>(offset + done));
        },
        size);
}

long long pwriteFull(int fd, const void* data, std::size_t size, std::int64_t offset) {
    return transferFull(
        [&](std::size_t done) {
            return ::pwrite(fd, static_cast<const char*>(data) + done, size - done,
                            static_cast<off_t>(offset + done));
        },
        size);
}

std::optional<std::vector<std::uint8_t>> readStart(int fd, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    const long long n = preadFull(fd, bytes.data(), count, 0);
    if (n < 0)
        return std::nullopt;
    // Cuts the buffer to what was read, so a short file gives a short vector.
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readFileStart(const std::filesystem::path& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    auto bytes = readStart(fd, size);
    ::close(fd);
    // Checked after closing, so no path leaks the descriptor.
    if (!bytes || bytes->size() < size)
        return std::nullopt;
    return bytes;
}

void ring(int eventFd) {
    const std::uint64_t one = 1;
    (void)!::write(eventFd, &one, sizeof one);
}

// One read returns the whole counter and resets it to 0, so three rings are taken together. Not
// blocking on an empty counter depends on EFD_NONBLOCK.
void takeRings(int eventFd) {
    std::uint64_t count = 0;
    (void)!::read(eventFd, &count, sizeof count);
}

} // namespace KestruneCore::fileio
