#include "VelmoraFormatHelper/ProcessRunner.h"

#include <gtest/gtest.h>

#include "tests/support/HelperHarness.h"
#include "tests/support/TempDir.h"

using namespace VelmoraFormatHelper;
using namespace std::chrono_literals;

// Arguments reach the tool one by one, as written: nothing a shell would expand is expanded.
TEST(ProcessRunner, ArgumentVectorWithoutShell) {
    VelmoraTest::TempDir dir;
    VelmoraTest::RecordingLog log;
    const auto marker = dir / "expanded";
    const auto r = runProcess(
        log, "/bin/sh",
        {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$(touch " + marker.string() + ")", ";", "*"}, 10s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput, "a b|$(touch " + marker.string() + ")|;|*|");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(log.lines().front().rfind("runProcess: /bin/sh -c ", 0), 0u);
}

TEST(ProcessRunner, OutcomesAndTheirLogLines) {
    VelmoraTest::RecordingLog log;
    const auto failed = runProcess(log, "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 10s);
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(failed.standardOutput, "out\n");
    EXPECT_EQ(failed.standardError, "err\n");
    EXPECT_EQ(log.lines().back(), "runProcess: exit=3 stdout=out\n stderr=err\n");

    EXPECT_EQ(runProcess(log, "/bin/sh", {"-c", "kill -9 $$"}, 10s).exitCode, 128 + 9);
    EXPECT_EQ(runProcess(log, "/bin/cat", {}, 10s, "label: dos\nstart=2048, type=c\n").standardOutput,
              "label: dos\nstart=2048, type=c\n");
    // Bytes that are not UTF-8 read as no text at all.
    const auto binary = runProcess(log, "/bin/sh", {"-c", "printf 'ok\\377'; printf '\\377' >&2"}, 10s);
    EXPECT_EQ(binary.standardOutput, "");
    EXPECT_EQ(binary.standardError, "");
    // A flood is read to its end (the tool never blocks on a full pipe) and kept bounded.
    const auto flood =
        runProcess(log, "/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2"}, 10s);
    EXPECT_EQ(flood.exitCode, 0);
    EXPECT_EQ(flood.standardOutput, std::string(kProcessOutputMaxBytes, 'x'));
    EXPECT_EQ(flood.standardError, "done\n");
    // Only the first 200 characters of each stream go to the log.
    runProcess(log, "/bin/sh", {"-c", "head -c 1000 /dev/zero | tr '\\0' y"}, 10s);
    EXPECT_EQ(log.lines().back(), "runProcess: exit=0 stdout=" + std::string(200, 'y') + " stderr=");
}

TEST(ProcessRunner, ToolThatCannotStart) {
    VelmoraTest::RecordingLog log;
    const auto r = runProcess(log, "/nonexistent/mkfs.vfat", {"-F", "32"}, 10s);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.standardOutput, "");
    EXPECT_EQ(r.standardError, "Could not start /nonexistent/mkfs.vfat: No such file or directory");
    EXPECT_TRUE(log.has("runProcess: could not start /nonexistent/mkfs.vfat: No such file or directory"));
}

TEST(ProcessRunner, TimeLimitStopsTheTool) {
    VelmoraTest::RecordingLog log;
    const auto started = std::chrono::steady_clock::now();
    const auto r = runProcess(log, "/bin/sleep", {"30"}, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.standardError, "/bin/sleep did not finish within 0.2 s and was stopped.");
    // One that closed its output but lives on is stopped all the same.
    const auto quiet = runProcess(log, "/bin/sh", {"-c", "exec >&- 2>&-; sleep 30"}, 200ms);
    EXPECT_EQ(quiet.exitCode, -1);
}
