// The package's files staged under a root folder as the package builder stages them (an install
// with DESTDIR that strips the programs), then judged by the caller check the helper runs with
// its built-in paths: the staged program passes, a changed copy in its place does not.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "KestruneSupport/FileHashing.h"
#include "VelmoraFormatHelper/ClientCheck.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace VelmoraFormatHelper;
using VelmoraTest::captureCommand;
using VelmoraTest::shellQuote;

namespace {

constexpr pid_t kPid = 4243;

// A path the helper has built in, below the staging root.
fs::path staged(const fs::path& root, const fs::path& installed) {
    return root / installed.relative_path();
}

// A /proc holding one process whose executable is `exe`.
void fakeProcess(const fs::path& proc, const fs::path& exe) {
    const fs::path folder = proc / std::to_string(kPid);
    fs::create_directories(folder);
    fs::remove(folder / "exe");
    fs::create_symlink(exe, folder / "exe");
    std::string stat = fmt::format("{} (velmora) S", kPid);
    for (int field = 4; field <= 21; ++field)
        stat += " 0";
    std::ofstream(folder / "stat") << stat << " 5150 0 0 0\n";
}

bool accepted(const fs::path& root, const fs::path& proc, VelmoraTest::RecordingLog& log) {
    VelmoraTest::ScriptedAuthority authority;
    ClientCheck check(
        {staged(root, VELMORA_INSTALLED_PROGRAM), staged(root, VELMORA_RECORDED_PROGRAM_HASH), proc},
        authority, log);
    return check.validateClient({kPid, 1000, 1000}).has_value();
}

} // namespace

TEST(PackageStaging, TheStrippedProgramIsTheOneTheHelperAcceptsAndAChangedCopyIsNot) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::TempDir dir;
    const fs::path root = dir / "root";
    int status = 0;
    const std::string out =
        captureCommand(fmt::format("DESTDIR={} {} --install {} --strip 2>&1", shellQuote(root.string()),
                                   shellQuote(CMAKE_COMMAND), shellQuote(VELMORA_BUILD_DIR)),
                       &status);
    ASSERT_EQ(status, 0) << out;

    const fs::path program = staged(root, VELMORA_INSTALLED_PROGRAM);
    const fs::path record = staged(root, VELMORA_RECORDED_PROGRAM_HASH);
    ASSERT_TRUE(fs::exists(program)) << out;
    // Stripping changed the bytes: a hash of the built program would be refused.
    EXPECT_LT(fs::file_size(program), fs::file_size(VELMORA_BUILT_PROGRAM));
    EXPECT_NE(KestruneSupport::sha256HexOfFile(VELMORA_BUILT_PROGRAM),
              KestruneSupport::sha256HexOfFile(program));

    const fs::path proc = dir / "proc";
    fakeProcess(proc, program);
    VelmoraTest::RecordingLog passed;
    EXPECT_TRUE(accepted(root, proc, passed)) << ::testing::PrintToString(passed.lines());

    // A changed program in the installed one's place keeps its path, owner and mode.
    const fs::path changed = dir / "changed";
    fs::copy_file(program, changed);
    std::ofstream(changed, std::ios::app) << '\0';
    fs::permissions(changed, fs::status(program).permissions());
    fs::rename(changed, program);
    VelmoraTest::RecordingLog refused;
    EXPECT_FALSE(accepted(root, proc, refused));
    EXPECT_TRUE(refused.has("does not match the recorded")) << ::testing::PrintToString(refused.lines());
    EXPECT_TRUE(fs::exists(record));
}
