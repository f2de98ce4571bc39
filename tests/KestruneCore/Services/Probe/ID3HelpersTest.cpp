/*
 * Checks the size arithmetic for ID3v2, ID3v1 and APE tags on files assembled from synthetic
 * parts. id3v2() and ape() build tags of a chosen length; the first test joins them around 5000
 * filler bytes and expects exactly those 5000 back, the second asks for the length of the leading
 * tag alone.
 */
#include "KestruneCore/Services/Probe/ID3Helpers.h"

#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace KestruneCore;
using namespace VelmoraTest;

namespace {

// The size field counts the body alone, not the 10-byte header or the 10-byte footer that flag
// 0x10 announces. It is split into four 7-bit groups, highest first: a body of 257 is stored as 0,
// 0, 2, 1, and with a footer the whole tag is 277 bytes long.
std::vector<std::uint8_t> id3v2(std::uint32_t body, bool footer) {
    std::vector<std::uint8_t> b = {'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0)};
    for (int shift : {21, 14, 7, 0})
        b.push_back(static_cast<std::uint8_t>((body >> shift) & 0x7F));
    // The footer is just ten zero bytes without a magic of its own, so a reader can learn of it
    // only from the flag.
    b.resize(b.size() + body + (footer ? 10 : 0), 0);
    return b;
}

std::vector<std::uint8_t> ape(std::uint32_t itemsBytes, bool withHeader) {
    std::vector<std::uint8_t> b;
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    if (withHeader)
        b.resize(32, 0);
    b.resize(b.size() + itemsBytes, 'i');
    const char* magic = "APETAGEX";
    b.insert(b.end(), magic, magic + 8);
    le32(2000);
    // The stated size covers the items and this 32-byte footer but not the optional header.
    // ape(100, true) is 164 bytes long yet states 132; the remaining 32 follow from the top flag
    // bit written below.
    le32(itemsBytes + 32);
    le32(1);
    le32(withHeader ? 0x80000000u : 0);
    b.resize(b.size() + 8, 0);
    return b;
}

TEST(ID3Helpers, AudioDataSizeSubtractsEveryTag) {
    TempDir dir;
    const std::vector<std::uint8_t> audio(5000, 0x55);
    std::vector<std::uint8_t> v1(128, 0);
    std::memcpy(v1.data(), "TAG", 3);

    struct Case {
        std::string name;
        std::vector<std::vector<std::uint8_t>> parts;
    };
    // Parts are written in the listed order. In "all" the ID3v1 tag comes last, so the APE footer
    // ends 128 bytes before the end of the file and is found only after ID3v1 has been taken off.
    const std::vector<Case> cases = {
        {"plain", {audio}},
        {"v2", {id3v2(1000, false), audio}},
        {"v2 footer", {id3v2(1000, true), audio}},
        {"v1", {audio, v1}},
        {"ape", {audio, ape(100, false)}},
        {"ape header", {audio, ape(100, true)}},
        {"all", {id3v2(300, true), audio, ape(64, true), v1}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes;
        for (const auto& p : c.parts)
            bytes.insert(bytes.end(), p.begin(), p.end());
        writeBytes(dir / c.name, bytes);
        EXPECT_EQ(ID3Helpers::audioDataSize(dir / c.name), 5000) << c.name;
    }

    // A tag claiming more than the file holds gives 0, never a negative size.
    auto huge = id3v2(0, false);
    // Byte 6 is the highest 7-bit group, so the claimed body is 127 << 21 = 266338304 bytes in a
    // file of ten.
    huge[6] = 0x7F;
    writeBytes(dir / "huge", huge);
    EXPECT_EQ(ID3Helpers::audioDataSize(dir / "huge"), 0);

    writeBytes(dir / "empty", {});
    // No value at all, unlike the 0 above: an empty or missing file is kept apart from one whose
    // tags leave no audio.
    EXPECT_FALSE(ID3Helpers::audioDataSize(dir / "empty"));
    EXPECT_FALSE(ID3Helpers::audioDataSize(dir / "missing"));
}

TEST(ID3Helpers, TagSizeOfAFileCountsTheFooterAndNeedsATag) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::int64_t> size;
    };
    auto footer = id3v2(257, true);
    auto big = id3v2(127, false);
    // Size bytes carry 7 bits each; a set top bit is dropped, not taken for "no tag".
    auto highBits = id3v2(300, false);
    // 300 is stored as 0, 0, 2, 44. With the top bits set these become 0x80, 0x80, 0x82, 0xAC, and
    // masking with 0x7F gives 300 again, so 310 with the header.
    for (std::size_t i = 6; i < 10; ++i)
        highBits[i] |= 0x80;
    // A body of 127 fills the last size byte, while 257 carries into the next. Nine bytes are one
    // short of a header, so they give no size even though the magic matches.
    const Case cases[] = {
        {"plain", id3v2(20, false), 30},
        {"footer", footer, 10 + 257 + 10},
        {"127", big, 137},
        {"high bits", highBits, 310},
        {"nine bytes", {'I', 'D', '3', 4, 0, 0, 0, 0, 0}, std::nullopt},
        {"no tag", std::vector<std::uint8_t>(20, 0xFF), std::nullopt},
    };
    for (const auto& c : cases) {
        writeBytes(dir / c.name, c.bytes);
        EXPECT_EQ(ID3Helpers::id3v2Size(dir / c.name), c.size) << c.name;
    }
    EXPECT_FALSE(ID3Helpers::id3v2Size(dir / "missing"));
}

} // namespace
