/*
 * Runs FormatCoordinator's guard over a table of drives and presets and compares the whole
 * outcome, including the message. The rows also fix which rule wins when several apply: internal
 * drive first, then capacity, then sector size, and the slow-browsing warning last.
 */
#include "KestruneCore/Services/USB/FormatCoordinator.h"

#include <gtest/gtest.h>

using namespace KestruneCore;
using Outcome = FormatGuardOutcome;

namespace {

// Only size, sector size and the internal flag vary. The drive is marked as not writable
// throughout, and rows still proceed, so the guard does not decide on that flag.
USBDrive drive(std::int64_t total, int sectorSize = 512, bool internal = false) {
    return USBDrive{"sdb",
                    std::nullopt,
                    std::nullopt,
                    "Generic",
                    "Flash",
                    std::nullopt,
                    total,
                    std::nullopt,
                    Filesystem::exfat,
                    PartitionScheme::gpt,
                    3,
                    USBLinkSpeed::usb2,
                    internal,
                    false,
                    sectorSize};
}

// Expected for 1K sectors too, although the text speaks of 4K: the rule is about sectors other
// than 512 bytes.
const std::string k4K =
    "This drive reports 4K logical sectors. Pioneer firmware older than CDJ-3000 cannot read 4Kn "
    "drives.";
const std::string kInternal = "Internal drives can never be formatted by Velmora.";

} // namespace

TEST(FormatCoordinator, GuardTable) {
    const auto& modern = FormatPreset::pioneerModern();
    const auto& mixed = FormatPreset::pioneerMixed();
    const auto& denon = FormatPreset::denonPrime();
    const auto& legacy = FormatPreset::pioneerLegacyCDJ1000();
    struct Case {
        const char* label;
        USBDrive drive;
        const FormatPreset& preset;
        Outcome expected;
    };
    // Both limits are inclusive. 34,359,738,368 bytes is 32 times 2^30 and passes, while one byte
    // more is refused; rounded to two decimals both read 34.36 GB, so that message shows the same
    // figure twice. The warning likewise starts above 274,877,906,944 bytes, which is 256 times
    // 2^30.
    const Case cases[] = {
        {"internal, any preset", drive(1, 4096, true), modern, Outcome::refuse(kInternal)},
        {"internal beats capacity", drive(64'000'000'000, 4096, true), legacy, Outcome::refuse(kInternal)},
        {"legacy at its limit", drive(34'359'738'368), legacy, Outcome::proceed()},
        {"legacy one byte over", drive(34'359'738'369), legacy,
         Outcome::refuse("This preset only supports drives up to 34.36 GB. The selected drive is 34.36 GB.")},
        {"legacy 64 GB with 4K sectors: capacity first", drive(64'000'000'000, 4096), legacy,
         Outcome::refuse("This preset only supports drives up to 34.36 GB. The selected drive is 64 GB.")},
        {"4K sectors, mixed", drive(1'000'000'000, 4096), mixed, Outcome::refuse(k4K)},
        {"4K sectors, legacy", drive(1'000'000'000, 4096), legacy, Outcome::refuse(k4K)},
        {"1K sectors, mixed", drive(1'000'000'000, 1024), mixed, Outcome::refuse(k4K)},
        {"4K sectors, modern", drive(1'000'000'000, 4096), modern, Outcome::proceed()},
        {"4K sectors, denon", drive(1'000'000'000, 4096), denon, Outcome::proceed()},
        {"mixed 256 GB", drive(256'000'000'000), mixed, Outcome::proceed()},
        {"mixed 512 GB", drive(512'000'000'000), mixed,
         Outcome::warnAndAsk(
             "Pioneer NXS / NXS2 browsing slows down above 274.88 GB on FAT32. Consider exFAT "
             "instead.")},
        {"mixed 512 GB with 4K sectors", drive(512'000'000'000, 4096), mixed, Outcome::refuse(k4K)},
        {"mixed exactly at the threshold", drive(274'877'906'944), mixed, Outcome::proceed()},
    };
    const FormatCoordinator guard;
    for (const auto& c : cases) {
        EXPECT_EQ(guard.guardCheck({c.drive, c.preset, "ANY"}), c.expected) << c.label;
        // Zero is expected for each row, whether the guard refuses, warns or proceeds.
        EXPECT_EQ(guard.clusterSizeOverride(c.drive, c.preset), 0) << c.label;
    }
}
