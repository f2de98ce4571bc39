/*
 * These tests check a one-time copy of the database and bookmarks from an older data folder into
 * the current one. Each test lays out files in the two folders, runs the migration and looks at
 * the files and at a flag in a key-value store. The flag means that nothing is left to do; a
 * blocked or failed copy leaves it unset, so a later start tries again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "KestruneCore/Services/Library/LegacySandboxMigration.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

class LegacyMigrationTest : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::filesystem::path legacy = LegacySandboxMigration::legacyFolder(dir / "home", "org.velmora.Velmora");
    // Neither folder exists until something is put into it, so a test can tell from a missing
    // folder that the migration wrote nothing.
    std::filesystem::path current = dir / "data" / "org.velmora.Velmora";
    KestruneSupport::InMemoryKeyValueStore defaults;

    void put(const std::filesystem::path& folder, const std::string& name, const std::string& content) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name) << content;
    }
    std::string read(const std::filesystem::path& p) {
        auto b = VelmoraTest::readBytes(p);
        return std::string(b.begin(), b.end());
    }
    // A missing flag reads as false, the same as one that was never set.
    bool done() { return defaults.boolOr(LegacySandboxMigration::kDoneKey, false); }
    void run() { LegacySandboxMigration::run(legacy, current, defaults); }
};

TEST_F(LegacyMigrationTest, TheLegacyFolderIsTheFlatpakDataFolder) {
    EXPECT_EQ(LegacySandboxMigration::legacyFolder("/home/u", "org.velmora.Velmora"),
              "/home/u/.var/app/org.velmora.Velmora/data/org.velmora.Velmora");
}

TEST_F(LegacyMigrationTest, CopiesTheDatabaseWithItsCompanionsAndTheBookmarks) {
    put(legacy, "library.sqlite", "db");
    // SQLite keeps recent changes in the -wal file, and -shm is its index. A database copied
    // without its -wal could lack committed data, so they travel together.
    put(legacy, "library.sqlite-wal", "wal");
    put(legacy, "library.sqlite-shm", "shm");
    put(legacy, "bookmarks.json", "[]");
    run();
    EXPECT_TRUE(done());
    EXPECT_EQ(read(current / "library.sqlite"), "db");
    EXPECT_EQ(read(current / "library.sqlite-wal"), "wal");
    EXPECT_EQ(read(current / "library.sqlite-shm"), "shm");
    EXPECT_EQ(read(current / "bookmarks.json"), "[]");
    EXPECT_TRUE(std::filesystem::exists(legacy / "library.sqlite")); // copied, not moved
}

TEST_F(LegacyMigrationTest, CopiesOnlyWhatTheLegacyFolderHolds) {
    put(legacy, "library.sqlite", "db");
    run();
    EXPECT_TRUE(done());
    EXPECT_TRUE(std::filesystem::exists(current / "library.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite-wal"));
    EXPECT_FALSE(std::filesystem::exists(current / "bookmarks.json"));
}

// With nothing to copy, the work counts as finished, and the current folder is not even created.
TEST_F(LegacyMigrationTest, NoLegacyFolderSetsTheFlagAtOnce) {
    run();
    EXPECT_TRUE(done());
    EXPECT_FALSE(std::filesystem::exists(current));
}

// A -wal file belongs to one particular database, so the old one must not land beside the new
// database. That a database already exists is no failure: the flag is set.
TEST_F(LegacyMigrationTest, AnExistingDatabaseIsNeverPairedWithForeignCompanions) {
    put(legacy, "library.sqlite", "old db");
    put(legacy, "library.sqlite-wal", "old wal");
    put(legacy, "bookmarks.json", "old");
    put(current, "library.sqlite", "new db");
    run();
    EXPECT_TRUE(done());
    EXPECT_EQ(read(current / "library.sqlite"), "new db");
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite-wal"));
    EXPECT_EQ(read(current / "bookmarks.json"), "old"); // considered on its own
}

TEST_F(LegacyMigrationTest, AStrayCompanionBlocksTheCopyAndLeavesTheFlagUnset) {
    put(legacy, "library.sqlite", "db");
    put(legacy, "library.sqlite-wal", "wal");
    put(legacy, "library.sqlite-shm", "shm");
    // A companion without its database is of unknown origin. Copying the old database beside it
    // would pair the two, so neither the database nor the other companion is copied, and the stray
    // file is left as it is.
    put(current, "library.sqlite-wal", "stray");
    run();
    EXPECT_FALSE(done());
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite-shm"));
    EXPECT_EQ(read(current / "library.sqlite-wal"), "stray");
    // Once the stray file is gone, the next start completes the migration.
    std::filesystem::remove(current / "library.sqlite-wal");
    run();
    EXPECT_TRUE(done());
    EXPECT_EQ(read(current / "library.sqlite-wal"), "wal");
}

TEST_F(LegacyMigrationTest, AFailedCopyRemovesThePartialDatabaseAndRetriesLater) {
    put(legacy, "library.sqlite", "db");
    put(legacy, "library.sqlite-wal", "wal");
    std::filesystem::create_directories(legacy / "library.sqlite-shm"); // a folder cannot be copied as a file
    run();
    EXPECT_FALSE(done());
    // A database without all its companions must not stay behind: the next run would take it for
    // an existing one and never complete the copy.
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(current / "library.sqlite-wal"));
}

TEST_F(LegacyMigrationTest, ADoneFlagSkipsEverything) {
    defaults.setBool(LegacySandboxMigration::kDoneKey, true);
    put(legacy, "library.sqlite", "db");
    run();
    EXPECT_FALSE(std::filesystem::exists(current));
}

TEST_F(LegacyMigrationTest, RunIfNeededReadsHomeAndTheDataFolderFromTheEnvironment) {
    const char* oldHome = std::getenv("HOME");
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // The values are copied because setenv may invalidate the pointers from getenv. Afterwards the
    // pointers are used only to tell whether the variable was set at all.
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedData = oldData ? oldData : "";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    put(legacy, "bookmarks.json", "[]");
    LegacySandboxMigration::runIfNeeded("org.velmora.Velmora", defaults);
    EXPECT_TRUE(done());
    EXPECT_EQ(read(current / "bookmarks.json"), "[]");
    // A variable that was not set before is removed again, not left behind as an empty string,
    // which later tests in this process could read differently.
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
    oldData ? ::setenv("XDG_DATA_HOME", savedData.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");

    // A fresh store is needed because the other one already holds the flag. Without HOME the old
    // folder cannot be located, so no flag is written and a later start can still migrate.
    KestruneSupport::InMemoryKeyValueStore noHome;
    ::unsetenv("HOME");
    LegacySandboxMigration::runIfNeeded("org.velmora.Velmora", noHome);
    EXPECT_FALSE(noHome.contains(LegacySandboxMigration::kDoneKey));
    oldHome ? ::setenv("HOME", savedHome.c_str(), 1) : ::unsetenv("HOME");
}

} // namespace
