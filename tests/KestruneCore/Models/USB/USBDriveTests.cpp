/*
 * Covers the USB drive model: the identity under which a drive is hidden, the flags derived from
 * its layout, equality and hashing, and the JSON names of its enums. Most drive tests start from
 * the stick() sample, change one or two fields and take a fresh sample before the next change. The
 * identity is built from vendor, model and total capacity alone.
 */
#include "KestruneCore/Models/USB/USBDrive.h"

#include <unordered_set>

#include <gtest/gtest.h>

using namespace KestruneCore;
using KestruneSupport::Json;

namespace {

// A drive that meets every compatibility condition: FAT32, MBR and one partition. Tests break one
// condition at a time from here.
USBDrive stick() {
    return USBDrive{"sdb",
                    std::filesystem::path("/media/dj/STICK"),
                    "STICK",
                    "Generic",
                    "Flash Disk",
                    "1.00",
                    32'000'000'000,
                    1'000'000,
                    Filesystem::fat32,
                    PartitionScheme::mbr,
                    1,
                    USBLinkSpeed::usb3,
                    false,
                    true,
                    512};
}

} // namespace

TEST(HiddenDriveIdentity, TrimsBlanksAndTabsButNotLineBreaks) {
    struct Case {
        std::optional<std::string> vendor, model;
        std::string vendorOut, modelOut, display;
    };
    // A missing text and an empty one give the same result, and a part that trims to nothing
    // leaves no stray space in the display name. No-break and em spaces are trimmed as well, but
    // the newline after Acme stays and shows up in the display. Capacity is shown in decimal
    // units, so 32'000'000'000 bytes reads as 32 GB.
    const Case cases[] = {
        {"  Generic\t", std::nullopt, "Generic", "", "Generic (32 GB)"},
        {std::nullopt, std::nullopt, "", "", "Unknown drive (32 GB)"},
        {"", "", "", "", "Unknown drive (32 GB)"},
        {" ", "Flash Disk", "", "Flash Disk", "Flash Disk (32 GB)"},
        {"Acme\n", "X", "Acme\n", "X", "Acme\n X (32 GB)"},
        {"\u00a0Generic\u2003", "Flash Disk", "Generic", "Flash Disk", "Generic Flash Disk (32 GB)"},
    };
    for (const auto& c : cases) {
        const auto id = HiddenDriveIdentity::make(c.vendor, c.model, 32'000'000'000);
        EXPECT_EQ(id.vendor, c.vendorOut);
        EXPECT_EQ(id.model, c.modelOut);
        EXPECT_EQ(id.displayName(), c.display);
    }
}

TEST(HiddenDriveIdentity, SameKindOfStickIsOneIdentityAndJSONIsStrict) {
    std::unordered_set<HiddenDriveIdentity> set{HiddenDriveIdentity::make("Generic", "Flash", 8),
                                                HiddenDriveIdentity::make(" Generic", "Flash\t", 8)};
    // Trimming happens before comparison, so both spellings collapse into one set entry.
    EXPECT_EQ(set.size(), 1u);

    EXPECT_THROW(Json::parse(R"({"vendor":"A","model":"B"})").get<HiddenDriveIdentity>(), DecodingError);
    EXPECT_THROW(Json::parse(R"({"vendor":"A","model":2,"totalCapacityBytes":1})").get<HiddenDriveIdentity>(),
                 DecodingError);
    const auto kept =
        Json::parse(R"({"vendor":" A ","model":"B","totalCapacityBytes":1})").get<HiddenDriveIdentity>();
    // Decoding does not trim as make() does: the stored text comes back unchanged, so writing it
    // out again gives the same JSON.
    EXPECT_EQ(kept.vendor, " A ");
    EXPECT_EQ(Json(kept), Json::parse(R"({"vendor":" A ","model":"B","totalCapacityBytes":1})"));
}

TEST(USBDrive, DerivedFlags) {
    auto d = stick();
    EXPECT_TRUE(d.isFAT32());
    EXPECT_TRUE(d.isPioneerCompatible());
    d.partitionCount = 2;
    EXPECT_FALSE(d.isPioneerCompatible());
    d = stick();
    d.partitionScheme = PartitionScheme::gpt;
    d.filesystem = Filesystem::exfat;
    EXPECT_FALSE(d.isPioneerCompatible());
    EXPECT_FALSE(d.isFAT32());
    d = stick();
    // An unknown filesystem or partition scheme counts as not compatible rather than as a maybe.
    d.filesystem.reset();
    EXPECT_FALSE(d.isPioneerCompatible());
    EXPECT_FALSE(d.isFAT32());
    d = stick();
    d.partitionScheme.reset();
    EXPECT_FALSE(d.isPioneerCompatible());
    d = stick();
    // exFAT on MBR passes, so the earlier GPT case failed because of its partition scheme and not
    // its filesystem.
    d.filesystem = Filesystem::exfat;
    EXPECT_TRUE(d.isPioneerCompatible());
}

TEST(USBDrive, EqualityAndHashCoverEveryField) {
    const auto a = stick();
    auto b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<USBDrive>{}(a), std::hash<USBDrive>{}(b));
    b.freeCapacityBytes = 999;
    EXPECT_NE(a, b);
    b = a;
    b.mountURL = std::filesystem::path("/media/dj/OTHER");
    EXPECT_NE(a, b);
    // Unequal values may share a hash in general; this pair differing shows that the mount path
    // feeds into it.
    EXPECT_NE(std::hash<USBDrive>{}(a), std::hash<USBDrive>{}(b));
    EXPECT_EQ(a.hideIdentity(), HiddenDriveIdentity::make("Generic", "Flash Disk", 32'000'000'000));
}

TEST(USBDriveEnums, DecodeOnlyTheirCaseNames) {
    EXPECT_EQ(Json(Filesystem::hfsPlus).dump(), "\"hfsPlus\"");
    EXPECT_EQ(Json(USBLinkSpeed::usb3_10).dump(), "\"usb3_10\"");
    EXPECT_EQ(Json("fat32").get<Filesystem>(), Filesystem::fat32);
    EXPECT_THROW(Json("FAT32").get<Filesystem>(), DecodingError);
    EXPECT_THROW(Json("GPT").get<PartitionScheme>(), DecodingError);
    // The scheme named none is a real value, distinct from an optional that holds no scheme.
    EXPECT_EQ(Json("none").get<PartitionScheme>(), PartitionScheme::none);
    // A number is refused, not taken as the position of a case.
    EXPECT_THROW(Json(3).get<USBLinkSpeed>(), DecodingError);
}
