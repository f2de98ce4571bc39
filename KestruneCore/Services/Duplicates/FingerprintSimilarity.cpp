/*
 * Scores two hash lists by XORing the hashes at equal positions and counting the bits that differ.
 */
#include "KestruneCore/Services/Duplicates/FingerprintSimilarity.h"

#include <algorithm>
#include <bit>

namespace KestruneCore {

double FingerprintSimilarity::similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    const std::size_t k = std::min(a.size(), b.size());
    if (k == 0)
        return 0.0;
    std::uint64_t differing = 0;
    for (std::size_t i = 0; i < k; ++i)
        differing += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i]));
    // Two positions with 16 differing bits give 1 - 16 / 64 = 0.75.
    return 1.0 - static_cast<double>(differing) / (32.0 * static_cast<double>(k));
}

} // namespace KestruneCore
