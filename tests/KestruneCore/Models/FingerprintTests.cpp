/*
 * Checks the bucket key, emptiness and JSON form of a Fingerprint. The bucket key comes from the
 * first hash alone.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Models/Fingerprint.h"

using namespace KestruneCore;

TEST(Fingerprint, BucketKeyAndEmptiness) {
    struct Row {
        std::uint32_t first;
        std::uint32_t bucket;
    };
    // The key is the upper 16 bits of the first hash: 65535 gives 0, and 65536 gives 1.
    for (const Row& r :
         {Row{0, 0}, Row{65535, 0}, Row{65536, 1}, Row{0x12345678, 0x1234}, Row{4294967295u, 65535}}) {
        EXPECT_EQ((Fingerprint{{r.first, 7}, 11025, 1, 1}).bucketKey(), r.bucket) << r.first;
    }
    const Fingerprint empty{{}, 44100, 200, 3};
    EXPECT_TRUE(empty.isEmpty());
    // An empty fingerprint shares key 0 with small first hashes, so only isEmpty tells them apart.
    EXPECT_EQ(empty.bucketKey(), 0u);
    EXPECT_FALSE((Fingerprint{{0}, 0, 0, 0}).isEmpty());
}

TEST(Fingerprint, JsonForm) {
    const Fingerprint f{{1, 4294967295u}, 11025, 30.5, 2};
    const KestruneSupport::OrderedJson j = f;
    EXPECT_EQ(j.dump(),
              R"({"hashes":[1,4294967295],"sampleRateHz":11025,"durationSeconds":30.5,"analyzerVersion":2})");
    EXPECT_EQ(j.get<Fingerprint>(), f);
    // The cases are a missing version, a negative hash, and 4294967296, one more than 32 bits can
    // hold.
    for (const char* bad :
         {R"({"hashes":[1],"sampleRateHz":1,"durationSeconds":1})",
          R"({"hashes":[-1],"sampleRateHz":1,"durationSeconds":1,"analyzerVersion":1})",
          R"({"hashes":[4294967296],"sampleRateHz":1,"durationSeconds":1,"analyzerVersion":1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(KestruneSupport::Json::parse(bad).get<Fingerprint>(), DecodingError);
    }
}
