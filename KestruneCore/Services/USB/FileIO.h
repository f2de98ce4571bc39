#pragma once

// Small descriptor helpers shared by the device layers, the drive measurements and the lint.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace KestruneCore::fileio {

// Moves exactly `size` bytes at `offset`, retrying after EINTR and short transfers that still
// make progress; returns the bytes moved before a failure or the end (-1 when none moved and
// the call failed; errno tells why).
long long preadFull(int fd, void* data, std::size_t size, std::int64_t offset);
long long pwriteFull(int fd, const void* data, std::size_t size, std::int64_t offset);

// Up to `count` bytes from the start of an open file; nullopt when the read fails.
std::optional<std::vector<std::uint8_t>> readStart(int fd, std::size_t count);
// Exactly the first `size` bytes of a file (or device node), opened without blocking; nullopt
// when it cannot be opened or read, or is shorter.
std::optional<std::vector<std::uint8_t>> readFileStart(const std::filesystem::path& path, std::size_t size);

// An eventfd used as a doorbell: ring it, or take all rings at once (never blocks).
void ring(int eventFd);
void takeRings(int eventFd);

} // namespace KestruneCore::fileio
