/*
 * Checks what the parser reads from the first MP3 frame: encoder name, rate method, lowpass,
 * preset and totals. The helpers build a frame byte by byte, and the fixture's parse() writes it
 * to a file and runs a new parser on it, so each case goes through real file reading. The fields
 * sit at fixed offsets, so changing one length in a helper moves everything behind it. The last
 * test uses encoded files in place of built ones.
 */
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& b, const char* text) {
    b.insert(b.end(), text, text + std::strlen(text));
}
void appendBE32(Bytes& b, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0})
        b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The defaults make up a complete extension, and a test changes just the fields it is about.
// Lowpass counts in steps of 100 Hz: 195 is expected back as 19500.
struct LameFields {
    std::string version = "LAME3.100";
    std::uint8_t method = 1;
    std::uint8_t lowpass = 195;
    std::uint8_t abr = 0;
    std::uint16_t preset = 0;
};

Bytes lameExtension(const LameFields& f) {
    Bytes b(36, 0);
    // The version field is nine bytes. A longer text would run into the method byte at offset 9; a
    // shorter one leaves zeros behind it.
    std::memcpy(b.data(), f.version.data(), std::min<std::size_t>(f.version.size(), 9));
    b[9] = static_cast<std::uint8_t>(0x00 | f.method);
    b[10] = f.lowpass;
    b[20] = f.abr;
    // Stored high byte first: 480 | 0x2000 is 0x21E0, written as 0x21 and 0xE0.
    b[26] = static_cast<std::uint8_t>(f.preset >> 8);
    b[27] = static_cast<std::uint8_t>(f.preset & 0xFF);
    return b;
}

// An MPEG-1 Layer III stereo frame whose Xing/Info tag holds frames, bytes, TOC and quality.
Bytes xingFrame(const char* magic, const Bytes& extension,
                std::array<std::uint8_t, 4> header = {0xFF, 0xFB, 0x90, 0x00}, std::size_t side = 32) {
    Bytes b(header.begin(), header.end());
    b.resize(b.size() + side, 0);
    append(b, magic);
    // The four low flag bits say that frame count, byte count, TOC and quality are all present.
    // Each one moves the extension further back, so the flags must match the fields written below.
    appendBE32(b, 0x0F);
    appendBE32(b, 1234);
    appendBE32(b, 567890);
    // 100 bytes of TOC and 4 of quality. With 32 bytes of side information the magic is at byte 36
    // and the extension starts at 36 + 16 + 104 = 156.
    b.resize(b.size() + 104, 0);
    b.insert(b.end(), extension.begin(), extension.end());
    b.resize(b.size() + 400, 0);
    return b;
}

Bytes id3Tag(std::uint32_t body) {
    Bytes b = {'I', 'D', '3', 3, 0, 0};
    for (int shift : {21, 14, 7, 0})
        b.push_back(static_cast<std::uint8_t>((body >> shift) & 0x7F));
    b.resize(b.size() + body, 0);
    return b;
}

// The left side is taken by value, so a temporary tag is extended in place and not copied first.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MP3HeaderParserTest : public ::testing::Test {
protected:
    // The counter gives every call its own file name, so a test can parse several inputs without
    // one overwriting another.
    std::optional<EncoderInfo> parse(const Bytes& bytes) {
        auto file = dir / ("f" + std::to_string(counter++) + ".mp3");
        writeBytes(file, bytes);
        return MP3HeaderParser().parse(file);
    }
    TempDir dir;
    int counter = 0;
};

TEST_F(MP3HeaderParserTest, InfoTagWithLameExtension) {
    LameFields lame;
    lame.preset = 480 | 0x2000; // surround bits above the 11 preset bits
    auto info = parse(xingFrame("Info", lameExtension(lame)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->encoderString, "LAME3.100");
    EXPECT_EQ(info->vbrMethod, VBRMethod::cbr);
    EXPECT_EQ(info->lowpassHz, 19500);
    EXPECT_FALSE(info->abrTargetKbps);
    // Keeping the low 11 bits turns 0x21E0 into 0x1E0, which is 480. Without the mask the code
    // would be 8672 and match no preset.
    EXPECT_EQ(info->presetName, "V2 / Standard");
    EXPECT_EQ(info->totalFrames, 1234);
    EXPECT_EQ(info->totalBytes, 567890);
    EXPECT_FALSE(info->aacProfile);
}

TEST_F(MP3HeaderParserTest, LameFieldVariants) {
    struct Case {
        const char* magic;
        LameFields lame;
        VBRMethod method;
        std::optional<std::string> encoder;
        std::optional<std::int64_t> lowpass;
        std::optional<std::int64_t> abr;
    };
    LameFields abr;
    abr.method = 2;
    abr.abr = 160;
    // Method 7 does not decide the result, so the magic does: the cases below expect cbr under
    // Info and vbrMTRH under Xing.
    LameFields unusedMethod;
    unusedMethod.method = 7;
    LameFields noLowpass;
    noLowpass.lowpass = 0;
    // A control character in the version discards the whole extension. The lowpass byte still
    // holds 195 but is not reported, and method 1 gives way to what the Xing magic implies.
    LameFields unprintable;
    unprintable.version = "LAME\x01";
    // For Lavf the name is kept but the fields behind it are not used: method 3 and lowpass 195
    // are both present, yet the result is cbr, from Info, and no lowpass.
    LameFields lavf;
    lavf.version = "Lavf59.27";
    lavf.method = 3;
    // Lavc differs from Lavf in that its lowpass byte does count and comes back as 19500.
    LameFields lavc;
    lavc.version = "Lavc59.37";
    lavc.method = 4;
    const std::vector<Case> cases = {
        {"Xing", abr, VBRMethod::abr, "LAME3.100", 19500, 160},
        {"Info", unusedMethod, VBRMethod::cbr, "LAME3.100", 19500, std::nullopt},
        {"Xing", unusedMethod, VBRMethod::vbrMTRH, "LAME3.100", 19500, std::nullopt},
        {"Info", noLowpass, VBRMethod::cbr, "LAME3.100", std::nullopt, std::nullopt},
        {"Xing", unprintable, VBRMethod::vbrMTRH, std::nullopt, std::nullopt, std::nullopt},
        {"Info", lavf, VBRMethod::cbr, "Lavf59.27", std::nullopt, std::nullopt},
        {"Xing", lavc, VBRMethod::vbrMTRH, "Lavc59.37", 19500, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto info = parse(xingFrame(cases[i].magic, lameExtension(cases[i].lame)));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->vbrMethod, cases[i].method);
        EXPECT_EQ(info->encoderString, cases[i].encoder);
        EXPECT_EQ(info->lowpassHz, cases[i].lowpass);
        EXPECT_EQ(info->abrTargetKbps, cases[i].abr);
    }

    // A Xing tag with zeros where the extension would be.
    auto bare = parse(xingFrame("Xing", Bytes(36, 0)));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->vbrMethod, VBRMethod::vbrMTRH);
    EXPECT_FALSE(bare->encoderString);
    // The frame count is stored in the Xing part, ahead of the extension, so it survives when the
    // extension is blank.
    EXPECT_EQ(bare->totalFrames, 1234);
}

TEST_F(MP3HeaderParserTest, PresetsFollowLameNumbering) {
    // From 410 to 500 the codes go in steps of ten from V9 to V0, so 480 is 9 - (480 - 410) / 10 =
    // V2; 415 lies between two steps and has no name. Codes from 8 read as average bit rates,
    // except that 320 is named as constant.
    const std::vector<std::pair<std::uint16_t, std::optional<std::string>>> cases = {
        {0, std::nullopt},       {8, "ABR 8 kbps"},    {128, "ABR 128 kbps"},
        {320, "320 CBR"},        {410, "V9"},          {415, std::nullopt},
        {500, "V0 / Extreme"},   {1001, "Standard"},   {1003, "Insane (320 CBR)"},
        {1007, "Medium (fast)"}, {1128, std::nullopt}, {2047, std::nullopt},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(MP3HeaderParser::lamePresetName(code), name) << code;
}

TEST_F(MP3HeaderParserTest, FindsTheFrameAfterTheID3Tag) {
    LameFields lame;
    // The search covers the 32 KB after the tag, however large the tag is.
    auto small = parse(id3Tag(4086) + xingFrame("Info", lameExtension(lame)));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->encoderString, "LAME3.100");
    // This tag is 40010 bytes long, more than 32 KB, so a search counted from the start of the
    // file would end inside it.
    auto large = parse(id3Tag(40000) + xingFrame("Info", lameExtension(lame)));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->encoderString, "LAME3.100");

    // Junk before the sync: found within 2047 bytes, not at 2048.
    EXPECT_TRUE(parse(Bytes(2047, 0) + xingFrame("Info", lameExtension(lame))));
    EXPECT_FALSE(parse(Bytes(2048, 0) + xingFrame("Info", lameExtension(lame))));
}

TEST_F(MP3HeaderParserTest, FrameLayoutsAndVBRI) {
    // MPEG-2 mono: side information of 9 bytes, tag at sync + 13.
    auto mpeg2 = parse(xingFrame("Xing", Bytes(36, 0), {0xFF, 0xF3, 0x90, 0xC0}, 9));
    ASSERT_TRUE(mpeg2);
    EXPECT_EQ(mpeg2->vbrMethod, VBRMethod::vbrMTRH);

    // VBRI sits 32 bytes after the header even in an MPEG-1 mono frame.
    auto vbri = [](std::uint32_t totalBytes) {
        Bytes b = {0xFF, 0xFB, 0x90, 0xC0};
        b.resize(4 + 32, 0);
        append(b, "VBRI");
        b.resize(b.size() + 6, 0);
        appendBE32(b, totalBytes);
        b.resize(b.size() + 200, 0);
        return b;
    };
    auto fhg = parse(vbri(98765));
    ASSERT_TRUE(fhg);
    EXPECT_EQ(fhg->encoderString, "Fraunhofer (VBRI)");
    EXPECT_EQ(fhg->vbrMethod, VBRMethod::vbrMTRH);
    EXPECT_EQ(fhg->totalBytes, 98765);
    // A total of 0 is treated as not stated: the frame is still recognised, but totalBytes stays
    // empty.
    auto zero = parse(vbri(0));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->totalBytes);

    // Layer II, an unknown magic, too few bytes, no file: nothing.
    EXPECT_FALSE(parse(xingFrame("Info", Bytes(36, 0), {0xFF, 0xFD, 0x90, 0x00})));
    EXPECT_FALSE(parse(xingFrame("Blah", Bytes(36, 0))));
    // The frame header itself is valid, but the file ends before the place where a magic could be.
    EXPECT_FALSE(parse(Bytes{0xFF, 0xFB, 0x90, 0x00}));
    EXPECT_FALSE(MP3HeaderParser().parse(dir / "missing.mp3"));
}

TEST_F(MP3HeaderParserTest, FilesFromTheEncoder) {
    for (const auto& fixture : standardCodecFixtures()) {
        if (fixture.codec != "mp3")
            continue;
        SCOPED_TRACE(fixture.name);
        auto file = cachedFixture(fixture, 3.0);
        auto info = MP3HeaderParser().parse(file);
        ASSERT_TRUE(info);
        ASSERT_TRUE(info->encoderString);
        // rfind with position 0 can match only at the start, so this tests a prefix without
        // searching the rest of the string.
        EXPECT_TRUE(info->encoderString->rfind("Lavc", 0) == 0 || info->encoderString->rfind("LAME", 0) == 0)
            << *info->encoderString;
        // Every mp3 fixture other than mp3_cbr is expected to have a varying rate. A new
        // constant-rate fixture would need its own branch here.
        if (fixture.name == "mp3_cbr") {
            EXPECT_EQ(info->vbrMethod, VBRMethod::cbr);
        } else {
            EXPECT_TRUE(isVariable(info->vbrMethod));
        }
        ASSERT_TRUE(info->totalFrames);
        // 3 s at 44.1 kHz in frames of 1152 samples, plus the tag frame and padding.
        EXPECT_NEAR(static_cast<double>(*info->totalFrames), 3.0 * 44100 / 1152, 3);
        // The decoder drops delay and padding: exactly the 3 s that were encoded remain.
        EXPECT_EQ(MP3HeaderParser::gaplessSampleCount(file), 3 * 44100);
    }
}

} // namespace
