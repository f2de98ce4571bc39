/*
 * Pins down how the USB result types judge their raw figures and when two of them count as equal.
 * Speeds and byte counts go into constructors that work out a verdict or a counterfeit flag, and
 * the tests read it straight back. Compatibility issues are compared through copies changed one
 * field at a time.
 */
#include "KestruneCore/Models/USB/CompatibilityIssue.h"
#include "KestruneCore/Models/USB/HealthCheckResult.h"
#include "KestruneCore/Models/USB/SpeedTestResult.h"

#include <cmath>

#include <gtest/gtest.h>

using namespace KestruneCore;

TEST(SpeedTestResult, VerdictFromTheSlowerOfEachPair) {
    struct Case {
        double seqRead, seqWrite, randRead, randWrite;
        SpeedVerdict expected;
    };
    const double nan = std::nan("");
    // The slower sequential speed decides first: below 30 fails outright, while 30 with no random
    // speed at all is still sluggish. A good verdict needs 100 in both pairs, so 99.9 random drops
    // to sluggish; 200 sequential with 150 random is excellent. A NaN must not pass a threshold or
    // be hidden by the valid number beside it.
    const Case cases[] = {
        {220, 250, 160, 120, SpeedVerdict::good},   {100, 100, 200, 99.9, SpeedVerdict::sluggish},
        {500, 29.99, 900, 900, SpeedVerdict::fail}, {200, 200, 150, 150, SpeedVerdict::excellent},
        {100, 100, 100, 100, SpeedVerdict::good},   {30, 30, 0, 0, SpeedVerdict::sluggish},
        {nan, nan, 500, 500, SpeedVerdict::fail},   {300, 300, nan, 300, SpeedVerdict::sluggish},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            SpeedTestResult(c.seqRead, c.seqWrite, c.randRead, c.randWrite, KestruneSupport::Date{}).verdict,
            c.expected)
            << c.seqRead << " " << c.seqWrite << " " << c.randRead << " " << c.randWrite;
    EXPECT_EQ(speedVerdictFromString("sluggish"), SpeedVerdict::sluggish);
    EXPECT_FALSE(speedVerdictFromString("slow"));
}

TEST(HealthCheckResult, CounterfeitRestsOnWhatWasTested) {
    // The 64-bit type matters: 64 * GiB would overflow an int.
    const std::int64_t GiB = 1 << 30;
    // A healthy half-full stick: every tested byte verified.
    EXPECT_FALSE(
        HealthCheckResult("sdb", HealthMode::full, 15 * GiB, 32 * GiB, 15 * GiB, 0, 1).isLikelyCounterfeit);
    EXPECT_TRUE(
        HealthCheckResult("sdb", HealthMode::full, 8 * GiB, 64 * GiB, 60 * GiB, 52, 1).isLikelyCounterfeit);
    EXPECT_FALSE(HealthCheckResult("sdb", HealthMode::full, 0, 0, 0, 0, 1).isLikelyCounterfeit);
    // A full check tolerates a few bad bytes: 9 good of 10 tested passes, 8 of 10 is flagged.
    EXPECT_FALSE(HealthCheckResult("sdb", HealthMode::full, 9, 100, 10, 1, 1).isLikelyCounterfeit);
    EXPECT_TRUE(HealthCheckResult("sdb", HealthMode::full, 8, 100, 10, 2, 1).isLikelyCounterfeit);
    // The quick check covers a sliver of a big stick: only a bad sample flags it.
    const std::int64_t sampled = 30 * 104'857'600LL;
    EXPECT_FALSE(HealthCheckResult("sdb", HealthMode::sampling, sampled, 256 * GiB, sampled, 0, 1)
                     .isLikelyCounterfeit);
    // 29 of 30 samples verified is about 97 %, which a full check would accept, yet one bad sample
    // is enough here.
    EXPECT_TRUE(HealthCheckResult("sdb", HealthMode::sampling, sampled - 104'857'600, 8 * GiB, sampled, 1, 1)
                    .isLikelyCounterfeit);
    EXPECT_EQ(healthModeFromString("full"), HealthMode::full);
    EXPECT_FALSE(healthModeFromString("quick"));
}

TEST(CompatibilityIssue, IdentityAndEquality) {
    CompatibilityIssue a{KestruneSupport::UUID::random(),      "/m/a.mp3",
                         IssueKinds::NonAsciiFilename{},       Severity::warning,
                         SuggestedFix::renameToASCII("a.mp3"), "d"};
    CompatibilityIssue b = a;
    EXPECT_EQ(a, b);
    b.id = KestruneSupport::UUID::random();
    EXPECT_NE(a, b);
    // Starting again from a keeps each comparison down to one changed field.
    b = a;
    b.suggestedFix.reset();
    EXPECT_NE(a, b);
    b = a;
    b.suggestedFix = SuggestedFix::renameToASCII("a .mp3");
    EXPECT_NE(a, b);
    EXPECT_EQ(SuggestedFix::renameToASCII("x"), SuggestedFix::renameToASCII("x"));
    EXPECT_FALSE(a.isDealBreaker());
    EXPECT_EQ(severityFromString("warning"), Severity::warning);
    EXPECT_FALSE(severityFromString("fatal"));
    EXPECT_EQ(caseName(IssueKinds::FAT32FileTooLarge{5}), "fat32FileTooLarge");
    EXPECT_EQ(caseName(IssueKinds::CodecUnsupported{}), "codecUnsupported");
    // The numbers carried by a kind take part in equality, not just which kind it is.
    EXPECT_NE(IssueKind(IssueKinds::PathTooLong{256, 255}), IssueKind(IssueKinds::PathTooLong{257, 255}));
    CompatibilityReport empty{"sdb", 0, {}, 0, {}};
    EXPECT_TRUE(empty.issues.empty());
}
