#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Support/AppIdentity.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

TEST(TagBackupStore, DefaultRootIsPrivateInTheDataFolder) {
    VelmoraTest::TempDir dir;
    VelmoraTest::ScopedEnvironment home("XDG_DATA_HOME", dir.path().string());
    const fs::path root = TagBackupStore::defaultRoot(kAppID);
    EXPECT_EQ(root, dir / kAppID / "TagBackups");
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TagBackupStore, SnapshotReplacesRestoreKeepsAndRefusesLinks) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.flac";
    VelmoraTest::writeBytes(file, Bytes(100, 'a'));
    const UUID id = UUID::random();
    store.snapshot(file, id);
    VelmoraTest::writeBytes(file, Bytes(50, 'b'));
    const fs::path backup = store.snapshot(file, id); // same receipt: replaced
    EXPECT_EQ(backup, store.rootDir() / (id.uuidString() + ".bak"));
    EXPECT_EQ(VelmoraTest::readBytes(backup), Bytes(50, 'b'));

    for (int round = 0; round < 2; ++round) {
        VelmoraTest::writeBytes(file, Bytes(10, 'c'));
        store.restore(backup, file);
        EXPECT_EQ(VelmoraTest::readBytes(file), Bytes(50, 'b'));
        EXPECT_TRUE(fs::exists(backup));
    }

    const fs::path link = store.rootDir() / "link.bak";
    fs::create_symlink(backup, link);
    VelmoraTest::writeBytes(file, Bytes(10, 'c'));
    EXPECT_THROW(store.restore(link, file), std::exception);
    EXPECT_THROW(store.restore(store.rootDir() / "missing.bak", file), std::exception);
    EXPECT_EQ(VelmoraTest::readBytes(file), Bytes(10, 'c'));

    const auto lines = sandbox.logLines();
    const auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(count("[tagging.backup] snapshot | "), 2);
    EXPECT_EQ(count("[tagging.backup] restore | "), 2);
    EXPECT_EQ(count("[tagging.backup] restore_failed | "), 2);
}

TEST(TagBackupStore, AFileThatWillBeReplacedIsKeptUnderASecondNameInsteadOfCopied) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.flac";
    VelmoraTest::writeBytes(file, Bytes(100, 'a'));
    const auto inode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    const fs::path shared = store.snapshot(file, UUID::random(), true);
    EXPECT_EQ(inode(shared), inode(file));
    EXPECT_NE(sandbox.logLines("tagging.backup").back().find("shared=true"), std::string::npos);
    // A file with a second name of its own could change through it: copied.
    const fs::path other = sandbox / "other.flac";
    VelmoraTest::writeBytes(other, Bytes(10, 'b'));
    fs::create_hard_link(other, sandbox / "other-link.flac");
    const fs::path copied = store.snapshot(other, UUID::random(), true);
    EXPECT_NE(inode(copied), inode(other));
    EXPECT_EQ(VelmoraTest::readBytes(copied), Bytes(10, 'b'));
    // And a file the caller will write into is always copied.
    EXPECT_NE(inode(store.snapshot(sandbox / "song.flac", UUID::random())), inode(file));
}

TEST(TagBackupStore, CleanupRemovesByAgeThenOldestFirst) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const auto now = fs::file_time_type::clock::now();
    const auto make = [&](const std::string& name, std::size_t size, int ageSeconds) {
        const fs::path p = store.rootDir() / name;
        VelmoraTest::writeBytes(p, Bytes(size, 'x'));
        fs::last_write_time(p, now - std::chrono::seconds(ageSeconds));
        return p;
    };
    const auto young = make("young.bak", 100, 10);
    const auto older = make("older.bak", 100, 50);
    const auto oldest = make("oldest.bak", 100, 90);
    const auto expired = make("expired.bak", 100, 101);
    const auto other = make("other.BAK", 1000, 1000);
    const auto hidden = make(".hidden.bak", 1000, 1000);
    store.cleanup(100, 150);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(hidden));
}

} // namespace
