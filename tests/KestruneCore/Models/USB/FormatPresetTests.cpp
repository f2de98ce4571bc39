/*
 * Checks that the built-in USB format presets come in a fixed order, share their basic values, and
 * compare and hash by content. The first test walks the list from all() and compares it with the
 * named accessors; the second compares single presets with an altered copy and a rebuilt one.
 */
#include "KestruneCore/Models/USB/FormatPreset.h"

#include <gtest/gtest.h>

using namespace KestruneCore;

TEST(FormatPreset, FourPresetsInSheetOrder) {
    const auto all = FormatPreset::all();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "pioneer-modern");
    EXPECT_EQ(all[1].id, "pioneer-mixed");
    EXPECT_EQ(all[2].id, "denon-prime");
    EXPECT_EQ(all[3].id, "pioneer-legacy-cdj1000");
    EXPECT_EQ(all[0], FormatPreset::pioneerModern());
    EXPECT_EQ(FormatPreset::pioneerLegacyCDJ1000().description,
              "FAT32, MBR. Forces drive \u2264 32 GB \u2014 2007-era firmware has trouble above.");
    for (const auto& p : all) {
        EXPECT_EQ(p.defaultClusterSizeBytes, 0);
        EXPECT_EQ(p.targetPartitionScheme, PartitionScheme::mbr);
        // Adding the two has_value() results counts the capacity limits: a FAT32 preset sets
        // exactly one, a hard maximum or a warning threshold, and other filesystems set none.
        const int limits = p.maxDriveCapacityBytes.has_value() + p.warnAbove.has_value();
        EXPECT_EQ(limits, p.targetFilesystem == FilesystemArg::fat32 ? 1 : 0) << p.id;
    }
    // Limits are binary: 32 × 2^30 here, 256 × 2^30 below.
    EXPECT_EQ(FormatPreset::pioneerLegacyCDJ1000().maxDriveCapacityBytes, 34'359'738'368);
    EXPECT_EQ(FormatPreset::pioneerMixed().warnAbove, 274'877'906'944);
}

TEST(FormatPreset, EqualityAndHashOverAllFields) {
    FormatPreset copy = FormatPreset::pioneerMixed();
    copy.warnAbove.reset();
    EXPECT_NE(copy, FormatPreset::pioneerMixed());
    const auto& d = FormatPreset::denonPrime();
    const FormatPreset same{d.id,
                            d.displayName,
                            d.description,
                            d.targetFilesystem,
                            d.targetPartitionScheme,
                            d.defaultClusterSizeBytes,
                            d.maxDriveCapacityBytes,
                            d.warnAbove};
    EXPECT_EQ(same, d);
    // Equal presets must hash alike, or unordered containers would miss them.
    EXPECT_EQ(std::hash<FormatPreset>{}(same), std::hash<FormatPreset>{}(d));
}
