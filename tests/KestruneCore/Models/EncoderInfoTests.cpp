/*
 * Checks when an EncoderInfo counts as empty and how it is written to and read from JSON. Only
 * some fields decide emptiness, and they count by being present, whatever their value.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Models/EncoderInfo.h"

using namespace KestruneCore;

TEST(EncoderInfo, Emptiness) {
    EXPECT_TRUE(EncoderInfo{}.isEmpty());
    // Preset name and the two totals do not count towards emptiness, even when set.
    EncoderInfo onlyUnconsulted;
    onlyUnconsulted.presetName = "V0";
    onlyUnconsulted.totalFrames = 100;
    onlyUnconsulted.totalBytes = 4000;
    EXPECT_TRUE(onlyUnconsulted.isEmpty());

    EncoderInfo lowpass;
    lowpass.lowpassHz = 19500;
    EXPECT_FALSE(lowpass.isEmpty());
    EXPECT_FALSE(EncoderInfo{.vbrMethod = VBRMethod::cbr}.isEmpty());
    // An empty string or a zero is still a present value, so neither record is empty.
    EXPECT_FALSE(EncoderInfo{.encoderString = ""}.isEmpty());
    EXPECT_FALSE(EncoderInfo{.aacProfile = AACProfile::lc}.isEmpty());
    EXPECT_FALSE(EncoderInfo{.abrTargetKbps = 0}.isEmpty());
}

TEST(EncoderInfo, JsonForm) {
    const EncoderInfo cbr{.vbrMethod = VBRMethod::cbr};
    const KestruneSupport::OrderedJson j = cbr;
    EXPECT_EQ(j.dump(), R"({"vbrMethod":1})");
    EXPECT_EQ(j.get<EncoderInfo>(), cbr);

    const EncoderInfo full{"LAME3.100", VBRMethod::vbrMTRH, 19000, 128, "V2", AACProfile::heV2, 1234, 56789};
    const KestruneSupport::OrderedJson f = full;
    EXPECT_EQ(f.dump(), R"({"encoderString":"LAME3.100","vbrMethod":4,"lowpassHz":19000,"abrTargetKbps":128,)"
                        R"("presetName":"V2","aacProfile":"heV2","totalFrames":1234,"totalBytes":56789})");
    EXPECT_EQ(f.get<EncoderInfo>(), full);

    // Null reads as absent and unknown keys are skipped, which leaves the default record with
    // method 0.
    EXPECT_EQ(
        KestruneSupport::Json::parse(R"({"vbrMethod":0,"lowpassHz":null,"other":"x"})").get<EncoderInfo>(),
        EncoderInfo{});

    // vbrMethod is required and must be a whole number in range. A wrongly typed optional field
    // fails the whole record instead of being dropped.
    for (const char* bad : {R"({})", R"({"vbrMethod":6})", R"({"vbrMethod":"1"})", R"({"vbrMethod":1.5})",
                            R"({"vbrMethod":1,"aacProfile":"HE"})", R"({"vbrMethod":1,"lowpassHz":"19000"})",
                            R"({"vbrMethod":1,"encoderString":3})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(KestruneSupport::Json::parse(bad).get<EncoderInfo>(), DecodingError);
    }
}
