#include "KestruneCore/Services/USB/Jobs/SpeedTester.h"

#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "KestruneSupport/FileOps.h"
#include "tests/support/LoopMount.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// A small run: 16 MiB sequential, 256 random transfers.
SpeedTester::Configuration smallRun() {
    SpeedTester::Configuration c;
    c.testFileSize = 16 << 20;
    c.random4KIterations = 256;
    c.reserveBytes = 1 << 20;
    return c;
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A run's error: what the drive's card shows, and the case with its values for the debug log.
struct Failure {
    std::string text;
    std::string detail;
};

Failure failureOf(const std::shared_ptr<DriveCheckChannel<SpeedTestResult>>& run) {
    try {
        awaitDriveCheck(run);
    } catch (const SpeedTester::Error& e) {
        return {e.what(), e.detail()};
    }
    return {"no error", "no error"};
}

} // namespace

TEST(SpeedTester, MeasuresAVolumeAndLeavesNothing) {
    VelmoraTest::LoopMount volume(64 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    // A file of the test's name left by an earlier run is replaced, and gone afterwards.
    std::ofstream(volume.mountPoint() / SpeedTester::kTestFileName) << "leftover";
    SpeedTester tester(smallRun());
    const SpeedTestResult r = awaitDriveCheck(tester.runFullTest(volume.mountPoint()));
    for (double figure : {r.sequentialReadMBs, r.sequentialWriteMBs, r.random4KReadMBs, r.random4KWriteMBs})
        EXPECT_GT(figure, 0);
    EXPECT_EQ(r.verdict, SpeedTestResult::verdictFor(std::min(r.sequentialReadMBs, r.sequentialWriteMBs),
                                                     std::min(r.random4KReadMBs, r.random4KWriteMBs)));
    EXPECT_GT(r.measuredAt.timeIntervalSince1970, 1.6e9);
    EXPECT_FALSE(fs::exists(volume.mountPoint() / SpeedTester::kTestFileName));
}

// The free-space check with the real sizes, the volume's figure given by the capacity query.
TEST(SpeedTester, FreeSpaceBoundary) {
    VelmoraTest::LoopMount volume(32 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    auto reporting = [](std::optional<std::int64_t> bytes) {
        return SpeedTester(SpeedTester::Configuration{}, [bytes](int) { return bytes; });
    };
    const Failure tooFull = failureOf(reporting(1'283'457'023).runFullTest(volume.mountPoint()));
    EXPECT_EQ(tooFull.text,
              "The drive has too little free space for the speed test, which needs 1.28 GB free. "
              "Free some space on the drive, then run the test again.");
    EXPECT_EQ(tooFull.detail, "insufficientFreeSpace(needed: 1283457024, available: 1283457023)");
    EXPECT_TRUE(fs::is_empty(volume.mountPoint() / "lost+found"));
    EXPECT_FALSE(fs::exists(volume.mountPoint() / SpeedTester::kTestFileName));

    // Exactly enough, or no figure at all: the run goes ahead and meets the small volume's end.
    const auto before = openDescriptors();
    for (const auto reported : {std::optional<std::int64_t>(1'283'457'024), std::optional<std::int64_t>()}) {
        const Failure failure = failureOf(reporting(reported).runFullTest(volume.mountPoint()));
        const std::string& text = failure.detail;
        EXPECT_EQ(text.rfind("ioFailure(\"partial write: ", 0), 0u) << text;
        EXPECT_NE(text.find(" of 1048576\")"), std::string::npos) << text;
        EXPECT_EQ(failure.text.find("ioFailure"), std::string::npos) << failure.text;
        EXPECT_FALSE(fs::exists(volume.mountPoint() / SpeedTester::kTestFileName));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SpeedTester, PlantedLinksAreRefused) {
    VelmoraTest::LoopMount volume(32 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    const fs::path target = volume.outside() / "precious.bin";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, volume.mountPoint() / SpeedTester::kTestFileName);
    SpeedTester tester(smallRun());
    EXPECT_EQ(failureOf(tester.runFullTest(volume.mountPoint())).detail,
              "ioFailure(\"open: Too many levels of symbolic links\")");
    auto bytes = KestruneSupport::readFile(target);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep me");
    EXPECT_TRUE(fs::is_symlink(volume.mountPoint() / SpeedTester::kTestFileName));

    // A mount folder reached through a link is not the drive.
    fs::create_symlink(volume.mountPoint(), volume.outside() / "linked-mount");
    EXPECT_EQ(failureOf(tester.runFullTest(volume.outside() / "linked-mount")).detail,
              "ioFailure(\"open: Too many levels of symbolic links\")");
}

TEST(SpeedTester, MegabytesAreDecimal) {
    EXPECT_DOUBLE_EQ(SpeedTester::mbPerSecond(1 << 30, 1.0), 1073.741824);
    EXPECT_DOUBLE_EQ(SpeedTester::mbPerSecond(16'777'216, 2.0), 8.388608);
    EXPECT_EQ(SpeedTester::mbPerSecond(1 << 30, 0.0), 0.0);
    EXPECT_EQ(SpeedTester::mbPerSecond(1 << 30, -1.0), 0.0);
}

// A stop request (or a cancel: the window gone) ends the run before its next transfer, whether it
// came before the run began or while it was under way, and the work file goes with it.
TEST(SpeedTester, StopsWhenAsked) {
    VelmoraTest::LoopMount volume(64 << 20);
    VELMORA_REQUIRE_VOLUME(volume);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop request");
        const auto stop = [cancel](DriveCheckChannel<SpeedTestResult>& run) {
            if (cancel)
                run.cancel();
            else
                run.requestStop();
        };
        std::shared_ptr<DriveCheckChannel<SpeedTestResult>> current;
        std::promise<void> go;
        std::shared_future<void> held = go.get_future().share();
        // The capacity query runs once the volume is open, just before the file is written.
        std::optional<SpeedTester> tester(std::in_place, smallRun(), [&](int) -> std::optional<std::int64_t> {
            held.wait();
            stop(*current);
            return std::nullopt;
        });
        auto underWay = tester->runFullTest(volume.mountPoint());
        // Queued behind the first, and stopped before it begins.
        auto beforeStart = tester->runFullTest(volume.mountPoint());
        stop(*beforeStart);
        current = underWay;
        go.set_value();
        for (auto* run : {&underWay, &beforeStart}) {
            if (cancel) {
                // A cancelled channel drops the outcome and ends.
                EXPECT_FALSE((*run)->next());
            } else {
                EXPECT_THROW(awaitDriveCheck(*run), SpeedTester::Cancelled);
            }
        }
        tester.reset(); // returns once the runs are over
        EXPECT_FALSE(fs::exists(volume.mountPoint() / SpeedTester::kTestFileName));
    }
}
