#include <gtest/gtest.h>

#include "KestruneCore/Services/Tagging/TagWriterError.h"
#include "KestruneCore/Services/Tagging/Writers/GuardedTagWrite.h"
#include "KestruneCore/Support/FileOps.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Every failure after the backup puts the file back as it was, and the backup stays.
TEST(GuardedTagWrite, EveryFailureAfterTheBackupRestoresTheFile) {
    struct Case {
        const char* name;
        bool writeThrows;
        bool hashThrows;
        TagWriterError::Kind expected;
        std::string underlyingStart;
    };
    const Case cases[] = {
        {"write fails half way", true, false, TagWriterError::Kind::writeFailure, "disk on fire"},
        {"file cannot be checked", false, true, TagWriterError::Kind::writeFailure, "post-write check: "},
        {"audio changed", false, false, TagWriterError::Kind::audioDataAltered, ""},
    };
    for (const auto& c : cases) {
        VelmoraTest::TaggingSandbox sandbox;
        const fs::path file = sandbox / "a.bin";
        const Bytes original(1000, 'o');
        VelmoraTest::writeBytes(file, original);
        try {
            performGuardedWrite(GuardedTagWrite{
                .url = file,
                .preHash = "before",
                .fields = {TagField::bpm},
                .backups = *sandbox.backups(),
                .writeFile =
                    [&] {
                        replaceFile(file, Bytes(10, 'n'));
                        if (c.writeThrows)
                            throw std::runtime_error("disk on fire");
                    },
                .replacesWholeFile = false,
                .postHash = [&]() -> std::string {
                    if (c.hashThrows)
                        throw TagWriterError::parseFailure("flac", "gone");
                    return "after";
                },
            });
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const TagWriterError& e) {
            EXPECT_EQ(e.kind(), c.expected) << c.name;
            if (!c.underlyingStart.empty()) {
                EXPECT_TRUE(e.payload().at(1).second.starts_with(c.underlyingStart))
                    << c.name << ": " << e.what();
            }
        }
        EXPECT_EQ(VelmoraTest::readBytes(file), original) << c.name;
        ASSERT_EQ(sandbox.backupFiles().size(), 1u) << c.name;
        EXPECT_EQ(VelmoraTest::readBytes(sandbox.backupFiles()[0]), original) << c.name;
        const auto lines = sandbox.logLines();
        EXPECT_NE(
            std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("[tagging.backup] restore |"); }),
            lines.end())
            << c.name;
    }
}

TEST(GuardedTagWrite, ABackupThatCannotBeTakenTouchesNothing) {
    VelmoraTest::TempDir dir;
    DebugLog log(DebugLog::Options{dir / "Logs", {}, false});
    VelmoraTest::writeBytes(dir / "not-a-folder", Bytes{1});
    TagBackupStore backups(dir / "not-a-folder", log);
    const fs::path file = dir / "a.bin";
    VelmoraTest::writeBytes(file, Bytes(10, 'o'));
    bool wrote = false;
    try {
        performGuardedWrite(GuardedTagWrite{.url = file,
                                            .preHash = "x",
                                            .fields = {TagField::title},
                                            .backups = backups,
                                            .writeFile = [&] { wrote = true; },
                                            .replacesWholeFile = true,
                                            .postHash = [] { return std::string("x"); }});
        FAIL() << "wrote";
    } catch (const TagWriterError& e) {
        EXPECT_EQ(e.kind(), TagWriterError::Kind::backupFailure);
    }
    EXPECT_FALSE(wrote);
}

} // namespace
