#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace KestruneCore {

// Run-length storage of fingerprint hashes: 6-byte records (run length u16 LE, value
// u32 LE), no header. Runs longer than 65535 are split.
struct HashRLE {
    static std::vector<std::uint8_t> encode(std::span<const std::uint32_t> hashes);
    // Never fails: trailing bytes short of a record are ignored, a zero run adds nothing.
    static std::vector<std::uint32_t> decode(std::span<const std::uint8_t> data);
};

} // namespace KestruneCore
