/*
 * These tests check how a folder is turned into a block of bytes and found again from it, even
 * after its drive has been mounted elsewhere. The bytes hold the path, numbers that tell one
 * folder from another, and the filesystem's UUID with the path inside it. Resolving can succeed
 * fresh, succeed but report the reference as stale, or throw. A mount table that the tests can
 * rewrite stands in for drives, which are plain folders here.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

#include "KestruneCore/Services/Folders/FolderReference.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;

namespace {

// A mount table the test rewrites as drives come and go.
class FakeMountTable : public MountTable {
public:
    // The list is copied while the lock is held, so a reader never sees one that is half replaced.
    // The mutex is mutable because this method is const.
    std::vector<MountedVolume> mounts() const override {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    void set(std::vector<MountedVolume> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }

private:
    mutable std::mutex mutex_;
    std::vector<MountedVolume> entries_;
};

class FolderReferenceTest : public ::testing::Test {
protected:
    VelmoraTest::TempDir dir;
    std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
    FolderReferences references{mounts};

    void SetUp() override {
        std::filesystem::create_directories(dir / "media/USBSTICK/Music/Techno");
        // An ordinary folder plays the drive, with a UUID of its own, beneath a root filesystem
        // that has none.
        mounts->set({{"/", std::nullopt}, {dir / "media/USBSTICK", "1234-ABCD"}});
    }
};

TEST_F(FolderReferenceTest, BytesRenderAndParseAndRejectDamage) {
    FolderBookmark b{"/media/x/Music", 42, 4242, "1234-ABCD", "Music"};
    auto bytes = b.render();
    EXPECT_EQ(FolderBookmark::parse(bytes), b);
    FolderBookmark noUUID{"/home/u/M\xC3\xBCsik \x01", 1, 2, std::nullopt, ""};
    EXPECT_EQ(FolderBookmark::parse(noUUID.render()), noUUID);
    // Every shorter prefix, the empty one included, must be refused; one byte too many is refused
    // as well, so parsing has to use up the input exactly.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(FolderBookmark::parse(std::span(bytes).first(cut))) << cut;
    auto extra = bytes;
    extra.push_back(0);
    EXPECT_FALSE(FolderBookmark::parse(extra));
    // A UUID text behind a "no UUID" flag would not render back to the same bytes.
    FolderBookmark flagOff{"/a", 1, 2, "ABCD", "a"};
    auto noFlag = flagOff.render();
    // The offset counts four leading bytes, one version byte, two 8-byte numbers, a 4-byte length
    // and the two bytes of "/a", which gives 27, the position of the UUID flag.
    noFlag[4 + 1 + 8 + 8 + 4 + 2] = 0;
    EXPECT_FALSE(FolderBookmark::parse(noFlag));
    auto badVersion = bytes;
    badVersion[4] = 9;
    EXPECT_FALSE(FolderBookmark::parse(badVersion));
    EXPECT_THROW(references.resolve(extra), FolderReferenceError);
}

TEST_F(FolderReferenceTest, AnUnchangedFolderResolvesFresh) {
    const auto folder = dir / "media/USBSTICK/Music/Techno";
    // The detour through "." and ".." must not reach the stored path, which is the canonical one.
    auto bytes = references.create(folder / "." / ".." / "Techno");
    auto parsed = FolderBookmark::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, std::filesystem::canonical(folder).string());
    // Both "/" and the drive contain the folder, and the nearer mount point must win; the path
    // inside the filesystem is relative to it.
    EXPECT_EQ(parsed->filesystemUUID, "1234-ABCD");
    EXPECT_EQ(parsed->pathInFilesystem, "Music/Techno");
    auto resolved = references.resolve(bytes);
    EXPECT_EQ(resolved.path, std::filesystem::canonical(folder));
    EXPECT_FALSE(resolved.isStale);
    EXPECT_TRUE(references.startAccess(resolved.path));
}

TEST_F(FolderReferenceTest, ADriveMountedElsewhereIsFoundThroughItsUUID) {
    auto bytes = references.create(dir / "media/USBSTICK/Music/Techno");
    // The old path no longer exists. The UUID leads to the new mount point, and "Music/Techno" is
    // joined to that. The result is stale because the stored path is out of date.
    std::filesystem::rename(dir / "media/USBSTICK", dir / "media/USBSTICK1");
    mounts->set({{"/", std::nullopt}, {dir / "media/USBSTICK1", "1234-ABCD"}});
    auto resolved = references.resolve(bytes);
    EXPECT_EQ(resolved.path, std::filesystem::canonical(dir / "media/USBSTICK1/Music/Techno"));
    EXPECT_TRUE(resolved.isStale);
    // Renewed bytes resolve fresh at the new place.
    auto renewed = references.create(resolved.path);
    EXPECT_FALSE(references.resolve(renewed).isStale);
}

TEST_F(FolderReferenceTest, APathNamingAnotherFolderIsStaleAndAMissingOneFails) {
    const auto folder = dir / "media/USBSTICK/Music/Techno";
    auto bytes = references.create(folder);
    // Keep the old folder alive elsewhere so that the new one cannot reuse its inode.
    std::filesystem::rename(folder, dir / "kept");
    std::filesystem::create_directory(folder);
    // With the drive gone from the table, the UUID leads nowhere and only the path is left. It
    // names a folder with another identity, so it resolves as stale.
    mounts->set({{"/", std::nullopt}});
    auto resolved = references.resolve(bytes);
    EXPECT_EQ(resolved.path, std::filesystem::canonical(folder));
    EXPECT_TRUE(resolved.isStale);
    std::filesystem::remove(folder);
    EXPECT_THROW(references.resolve(bytes), FolderReferenceError);
}

TEST_F(FolderReferenceTest, OnlyReadableFoldersGetAReference) {
    EXPECT_THROW(references.create(dir / "nothing-here"), FolderReferenceError);
    std::filesystem::create_directories(dir / "f");
    {
        auto f = dir / "file.txt";
        FILE* h = std::fopen(f.c_str(), "w");
        std::fclose(h);
    }
    EXPECT_THROW(references.create(dir / "file.txt"), FolderReferenceError);
    EXPECT_NO_THROW(references.create(dir / "f"));
}

// This one reads the real mounts of the machine, so it asks only for the entry that any running
// system has.
TEST(SystemMountTable, ListsTheRootFilesystem) {
    auto mounts = SystemMountTable().mounts();
    bool root = false;
    for (const auto& m : mounts)
        root = root || m.mountPoint == "/";
    EXPECT_TRUE(root);
}

} // namespace
