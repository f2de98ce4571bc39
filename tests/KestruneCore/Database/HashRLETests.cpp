/*
 * Pins the byte format of the run-length hash encoding and checks that decoding undoes it. A
 * record is six bytes, both fields little-endian: a 16-bit run length, then the 32-bit hash. Fixed
 * byte strings guard the format itself, since encoder and decoder could change together and still
 * round-trip; damaged input and seeded random data cover the rest.
 */
#include <gtest/gtest.h>

#include <random>

#include "KestruneCore/Database/HashRLE.h"

using namespace KestruneCore;

namespace {
using Bytes = std::vector<std::uint8_t>;
using Hashes = std::vector<std::uint32_t>;
} // namespace

TEST(HashRLE, KnownEncodings) {
    EXPECT_TRUE(HashRLE::encode(Hashes{}).empty());
    EXPECT_TRUE(HashRLE::decode(Bytes{}).empty());
    EXPECT_EQ(HashRLE::encode(Hashes{7, 7, 7, 9}),
              (Bytes{0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x00, 0x09, 0x00, 0x00, 0x00}));
    EXPECT_EQ(HashRLE::encode(Hashes{0xDEADBEEF}), (Bytes{0x01, 0x00, 0xEF, 0xBE, 0xAD, 0xDE}));
    // A run longer than the 16-bit length splits into 65535 and the rest.
    EXPECT_EQ(HashRLE::encode(Hashes(70000, 258)),
              (Bytes{0xff, 0xff, 0x02, 0x01, 0x00, 0x00, 0x71, 0x11, 0x02, 0x01, 0x00, 0x00}));
    // One full record takes 6 bytes, 65536 needs a second record for a single hash, and 131070 = 2
    // × 65535 fills two records exactly, with no empty third.
    EXPECT_EQ(HashRLE::encode(Hashes(65535, 1)).size(), 6u);
    EXPECT_EQ(HashRLE::encode(Hashes(65536, 1)).size(), 12u);
    EXPECT_EQ(HashRLE::encode(Hashes(131070, 1)).size(), 12u);
}

TEST(HashRLE, LenientDecoding) {
    EXPECT_EQ(HashRLE::decode(Bytes{0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0xaa, 0xbb}), (Hashes{5, 5}));
    // From two bytes on, the tail holds a full length field (65535) but no complete hash, so it
    // must add nothing.
    for (std::size_t tail = 1; tail <= 5; ++tail)
        EXPECT_TRUE(HashRLE::decode(Bytes(tail, 0xff)).empty()) << tail;
    // A zero-length run adds nothing; adjacent equal records add up.
    EXPECT_EQ(HashRLE::decode(Bytes{0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00}),
              (Hashes{6}));
    EXPECT_EQ(HashRLE::decode(Bytes{0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00}),
              (Hashes{6, 6, 6}));
}

TEST(HashRLE, ADamagedBlobCannotClaimUnboundedMemory) {
    // 600 maximal records (3.6 KB) claim 39 million hashes; decoding stops at the cap.
    Bytes blob;
    for (int i = 0; i < 600; ++i)
        blob.insert(blob.end(), {0xff, 0xff, static_cast<std::uint8_t>(i & 0xff),
                                 static_cast<std::uint8_t>(i >> 8), 0x00, 0x00});
    Hashes out = HashRLE::decode(blob);
    ASSERT_EQ(out.size(), HashRLE::kMaxDecodedHashes);
    EXPECT_EQ(out.front(), 0u);
    // Record i carries hash i, so the last hash kept tells which record the cap fell in: index
    // (cap - 1) / 65535.
    EXPECT_EQ(out.back(), (HashRLE::kMaxDecodedHashes - 1) / 65535);
}

TEST(HashRLE, RoundTrips) {
    std::mt19937 rng(42);
    std::vector<Hashes> cases = {
        {}, {0}, {0xFFFFFFFF}, {1, 2, 1, 2}, Hashes(65535, 3), Hashes(65536, 3), Hashes(200000, 0xFFFFFFFF),
    };
    // Fingerprint-like data: mostly distinct, with some repeated stretches (silence).
    Hashes mixed;
    for (int i = 0; i < 5000; ++i) {
        const std::uint32_t v = rng();
        // Roughly one value in ten repeats 1 to 70000 times, so a run can pass 65535 and split.
        const int repeat = (rng() % 10 == 0) ? static_cast<int>(rng() % 70000) + 1 : 1;
        mixed.insert(mixed.end(), repeat, v);
    }
    cases.push_back(mixed);
    for (const auto& hashes : cases) {
        SCOPED_TRACE(hashes.size());
        const auto encoded = HashRLE::encode(hashes);
        EXPECT_EQ(encoded.size() % 6, 0u);
        EXPECT_EQ(HashRLE::decode(encoded), hashes);
    }
    // No repeated neighbours: 6 bytes per hash.
    EXPECT_EQ(HashRLE::encode(Hashes{1, 2, 3, 4, 5}).size(), 30u);
}
