/*
 * Pins similarity as the share of equal bits over the positions both lists have, from raw lists or
 * from whole fingerprints.
 */
#include "KestruneCore/Services/Duplicates/FingerprintSimilarity.h"

#include <gtest/gtest.h>

using namespace KestruneCore;

TEST(FingerprintSimilarity, ComparesLeadingPositionsBitByBit) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(FingerprintSimilarity::similarity(V{}, V{1, 2, 3}), 0.0);
    // Two positions are compared; the eight extra ones cost nothing.
    EXPECT_EQ(FingerprintSimilarity::similarity(V{5, 6}, V{5, 6, 0, 0, 0, 0, 0, 0, 0, 0}), 1.0);
    EXPECT_EQ(FingerprintSimilarity::similarity(V{0}, V{0xFFFFFFFF}), 0.0);
    // 16 of 64 bits differ.
    EXPECT_DOUBLE_EQ(FingerprintSimilarity::similarity(V{0x0000FFFF, 0}, V{0, 0}), 0.75);
    Fingerprint a, b;
    a.hashes = {1, 2};
    b.hashes = {1, 3};
    // 2 and 3 differ in one of 64 bits.
    EXPECT_DOUBLE_EQ(FingerprintSimilarity::similarity(a, b), 1.0 - 1.0 / 64.0);
}
