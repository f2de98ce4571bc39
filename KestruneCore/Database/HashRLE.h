#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace KestruneCore {

// Run-length storage of fingerprint hashes: 6-byte records (run length u16 LE, value
// u32 LE), no header. Runs longer than 65535 are split.
struct HashRLE {
    static std::vector<std::uint8_t> encode(std::span<const std::uint32_t> hashes);
    // Chromaprint gives about eight hashes a second: this is far beyond any real recording, and
    // keeps a damaged blob (6 bytes can claim 65535 hashes) from exhausting memory.
    static constexpr std::size_t kMaxDecodedHashes = std::size_t{1} << 25;

    // Never fails: trailing bytes short of a record are ignored, a zero run adds nothing, and
    // the output stops at kMaxDecodedHashes.
    static std::vector<std::uint32_t> decode(std::span<const std::uint8_t> data);
};

} // namespace KestruneCore
