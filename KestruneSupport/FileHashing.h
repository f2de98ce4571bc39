#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace KestruneSupport {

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

// Appends the same bytes through this process instead, and returns their SHA-256: each piece read
// from `in` is hashed, written to `out` (open for reading too), read back from it and compared, so
// the hash is that of bytes the file is proved to hold, not only of bytes handed to the kernel.
// What it has written goes to the disk as it copies on (a flush afterwards finds little left).
// Throws FileOpError when `in` ends early or `out` reads back other bytes than were written.
std::string copyFileRangeHashed(int in, std::uint64_t offset, std::uint64_t length, int out,
                                const std::filesystem::path& forMessage = {});

} // namespace KestruneSupport
