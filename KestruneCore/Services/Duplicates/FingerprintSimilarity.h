#pragma once

#include "KestruneCore/Models/Fingerprint.h"

#include <cstdint>
#include <span>

namespace KestruneCore {

// Bitwise likeness of two hash lists, position by position from the start (no alignment search).
class FingerprintSimilarity {
public:
    // 1 - differing bits / (32 * k) over the first k positions, k the shorter length; 0 when k is 0.
    static double similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);
    static double similarity(const Fingerprint& a, const Fingerprint& b) {
        return similarity(a.hashes, b.hashes);
    }

    FingerprintSimilarity() = delete;
};

} // namespace KestruneCore
