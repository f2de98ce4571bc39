#include "KestruneCore/Services/USB/Jobs/HealthChecker.h"

#include <fstream>
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "KestruneCore/Services/USB/Jobs/PatternFiller.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileHashing.h"
#include "WrappingVolume.h"
#include "tests/support/LoopMount.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1 << 20;

// Scaled down: 1 MiB samples and 4 MiB chunks.
HealthChecker::Configuration small() {
    HealthChecker::Configuration c;
    c.samples = 6;
    c.sampleSize = MiB;
    c.sampleReserve = MiB;
    c.unsampledEnd = 2 * MiB;
    c.chunkSize = 4 * MiB;
    c.fullReserve = 2 * MiB;
    c.blockSize = 256 * 1024;
    return c;
}

HealthChecker reporting(HealthChecker::Configuration c, std::optional<std::int64_t> bytes) {
    return HealthChecker(c, [bytes](int) { return bytes; });
}

// The error text the card would show, or "ok".
std::string outcome(const std::shared_ptr<DriveCheckChannel<HealthCheckResult>>& run) {
    try {
        awaitDriveCheck(run);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "ok";
}

} // namespace

TEST(HealthChecker, PatternIsAFunctionOfTheOffset) {
    const auto a = HealthChecker::pattern(1000, 200);
    const auto b = HealthChecker::pattern(1000, 96);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));
    const auto shifted = HealthChecker::pattern(1032, 168);
    EXPECT_TRUE(std::equal(shifted.begin(), shifted.end(), a.begin() + 32));
    // The first 32 bytes are SHA-256 of the offset's eight little-endian bytes.
    const std::vector<std::uint8_t> le = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(KestruneSupport::sha256Hex(std::span(a).first(32)).size(), 64u);
    std::string first;
    for (int i = 0; i < 32; ++i)
        first += fmt::format("{:02x}", a[i]);
    EXPECT_EQ(first, KestruneSupport::sha256Hex(le));
    // The threads of the filler make the same bytes as one thread.
    std::vector<std::uint8_t> parallel(3 * MiB + 17);
    PatternFiller(4).fill(-64, parallel);
    EXPECT_EQ(parallel, HealthChecker::pattern(-64, parallel.size()));
}

TEST(HealthChecker, SampleOffsets) {
    const HealthChecker checker;
    const auto twoGiB = checker.sampleOffsets(std::int64_t{2} << 30);
    EXPECT_EQ(twoGiB[14], 14 * 104'857'600LL);
    EXPECT_EQ(twoGiB[15], 1'505'755'136);
    EXPECT_EQ(twoGiB[29], 1'505'755'136);
    const auto stick = checker.sampleOffsets(32'000'000'000);
    EXPECT_EQ(stick[1], 1'048'770'969);
    EXPECT_EQ(stick[29], 30'414'358'101);
}

TEST(HealthChecker, QuickAndFullChecksOfAHealthyVolume) {
    VelmoraTest::LoopMount volume(64 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    // Half full already: the full check tests what is free and must not call that counterfeit.
    std::vector<char> filler(24 * MiB, 'x');
    std::ofstream(volume.mountPoint() / "music.bin")
        .write(filler.data(), static_cast<std::streamsize>(filler.size()));
    HealthChecker checker(small());
    const auto quick = awaitDriveCheck(checker.runSampling(volume.mountPoint(), "sdb", 64 * MiB));
    EXPECT_EQ(quick.mode, HealthMode::sampling);
    EXPECT_EQ(quick.verifiedCapacityBytes, 6 * MiB);
    EXPECT_EQ(quick.errorsDetected, 0);
    EXPECT_FALSE(quick.isLikelyCounterfeit);
    EXPECT_FALSE(fs::exists(volume.mountPoint() / HealthChecker::kWorkFolderName));

    const auto full = awaitDriveCheck(checker.runFull(volume.mountPoint(), "sdb", 64 * MiB));
    EXPECT_EQ(full.mode, HealthMode::full);
    EXPECT_EQ(full.driveID, "sdb");
    EXPECT_EQ(full.totalCapacityBytes, 64 * MiB);
    EXPECT_GE(full.testedCapacityBytes, 4 * 4 * MiB);
    EXPECT_EQ(full.verifiedCapacityBytes, full.testedCapacityBytes);
    EXPECT_EQ(full.errorsDetected, 0);
    EXPECT_FALSE(full.isLikelyCounterfeit);
    EXPECT_FALSE(fs::exists(volume.mountPoint() / HealthChecker::kWorkFolderName));
}

TEST(HealthChecker, FreeSpaceBoundaries) {
    VelmoraTest::LoopMount volume(32 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    const auto m = volume.mountPoint();
    const HealthChecker::Configuration spec;
    const std::string tooFull = "Drive too full for health check (needs at least 100 MiB free)";
    EXPECT_EQ(outcome(reporting(spec, 373'293'056).runSampling(m, "sdb", 0)), tooFull);
    EXPECT_EQ(outcome(reporting(spec, std::nullopt).runSampling(m, "sdb", 0)), tooFull);
    EXPECT_EQ(outcome(reporting(spec, std::nullopt).runFull(m, "sdb", 0)), "Cannot read free space");
    // One byte more and the quick check starts writing (and meets this small volume's end).
    EXPECT_NE(outcome(reporting(spec, 373'293'057).runSampling(m, "sdb", 0)).find("No space left on device"),
              std::string::npos);
    // 1.25 GiB less one byte: no chunk at all.
    const auto none = awaitDriveCheck(reporting(spec, 1'342'177'279).runFull(m, "sdb", 0));
    EXPECT_EQ(none.testedCapacityBytes, 0);
    EXPECT_EQ(none.errorsDetected, 0);
    EXPECT_NE(outcome(reporting(spec, 1'342'177'280).runFull(m, "sdb", 0)).find("No space left on device"),
              std::string::npos);
    // The same boundary at the scaled sizes: chunk plus reserve gives exactly one chunk.
    EXPECT_EQ(awaitDriveCheck(reporting(small(), 6 * MiB).runFull(m, "sdb", 0)).testedCapacityBytes, 4 * MiB);
    EXPECT_EQ(awaitDriveCheck(reporting(small(), 6 * MiB - 1).runFull(m, "sdb", 0)).testedCapacityBytes, 0);
    EXPECT_FALSE(fs::exists(m / HealthChecker::kWorkFolderName));
    try {
        awaitDriveCheck(reporting(spec, std::nullopt).runFull(m, "sdb", 0));
    } catch (const HealthChecker::Error& e) {
        EXPECT_EQ(e.code(), 2);
    }
}

// A stop request ends the check before its next chunk, whether it came while the check was under
// way or before it began, and the work folder goes with it.
TEST(HealthChecker, CancelledRunLeavesNothing) {
    VelmoraTest::LoopMount volume(32 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    std::shared_ptr<DriveCheckChannel<HealthCheckResult>> current;
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    // The request arrives while the run is under way (once the capacity has been read).
    HealthChecker checker(small(), [&](int) {
        held.wait();
        current->requestStop();
        return std::optional<std::int64_t>(16 * MiB);
    });
    auto underWay = checker.runFull(volume.mountPoint(), "sdb", 0);
    // Queued behind the first, and stopped before it begins.
    auto early = checker.runSampling(volume.mountPoint(), "sdb", 64 * MiB);
    early->requestStop();
    current = underWay;
    go.set_value();
    EXPECT_EQ(outcome(underWay), "Cancelled");
    EXPECT_THROW(awaitDriveCheck(early), HealthChecker::Cancelled);
    EXPECT_FALSE(fs::exists(volume.mountPoint() / HealthChecker::kWorkFolderName));
}

TEST(HealthChecker, PlantedFolderLinkIsRefused) {
    VelmoraTest::LoopMount volume(32 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    const fs::path target = volume.outside() / "documents";
    fs::create_directories(target);
    std::ofstream(target / "thesis.txt") << "keep me";
    fs::create_symlink(target, volume.mountPoint() / HealthChecker::kWorkFolderName);
    HealthChecker checker(small());
    const std::string text = outcome(checker.runSampling(volume.mountPoint(), "sdb", 64 * MiB));
    EXPECT_NE(text.find("Too many levels of symbolic links"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(volume.mountPoint() / HealthChecker::kWorkFolderName));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    const auto bytes = KestruneSupport::readFile(target / "thesis.txt");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep me");
}

// A counterfeit stick: 32 MiB claimed, 16 MiB real. The chunks written past 16 MiB land on the
// first ones, which the read-back at the end finds changed.
TEST(HealthChecker, FullCheckFlagsStorageThatWrapsAround) {
    VelmoraTest::WrappingVolume volume(32 * MiB, 16 * MiB);
    VELMORA_REQUIRE_VOLUME(volume);
    HealthChecker checker(small());
    const auto full = awaitDriveCheck(checker.runFull(volume.mountPoint(), "sdb", 32 * MiB));
    EXPECT_EQ(full.testedCapacityBytes, 7 * 4 * MiB); // (32 − 2) MiB free in 4 MiB chunks
    EXPECT_EQ(full.errorsDetected, 3);
    EXPECT_EQ(full.verifiedCapacityBytes, 4 * 4 * MiB);
    EXPECT_TRUE(full.isLikelyCounterfeit);
    EXPECT_FALSE(fs::exists(volume.mountPoint() / HealthChecker::kWorkFolderName));
}

// Whatever digest path the machine takes (several blocks side by side, a lone one, a cut-off
// tail), each 32 bytes are OpenSSL's SHA-256 of the offset.
TEST(HealthChecker, PatternDigestsMatchOpenSSL) {
    const std::int64_t offsets[] = {0, 32, -32, 1 << 30, 31'138'512'896, INT64_MAX - 31, INT64_MIN};
    for (const std::int64_t offset : offsets) {
        const std::size_t size = 9 * 32 + 17;
        const auto bytes = HealthChecker::pattern(offset, size);
        for (std::size_t k = 0; k * 32 < size; ++k) {
            const auto counter = static_cast<std::uint64_t>(offset) + 32u * k;
            std::vector<std::uint8_t> le(8);
            for (int i = 0; i < 8; ++i)
                le[i] = static_cast<std::uint8_t>(counter >> (8 * i));
            std::string hex;
            for (std::size_t i = 32 * k; i < std::min(size, 32 * k + 32); ++i)
                hex += fmt::format("{:02x}", bytes[i]);
            EXPECT_EQ(hex, KestruneSupport::sha256Hex(le).substr(0, hex.size())) << offset << " + " << 32 * k;
        }
    }
}
