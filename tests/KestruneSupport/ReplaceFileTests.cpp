// Replacing a user's file through a new file: what the old file keeps, what a killed or competing
// writer leaves, and refusals for files the caller may not write.
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileReplace.h"
#include "KestruneSupport/WorkFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty.
std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next step. An existing file is truncated in place and keeps its inode and mode.
void put(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Views the string without copying it. A temporary made from a literal lives until the end of the
// full expression, which covers the replaceFile call it is passed to.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Probes by creating an unnamed file, since support depends on the filesystem as well as the
// kernel. The file disappears when its descriptor closes.
bool hasUnnamedFiles(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

TEST(ReplaceFileTest, KeepsOwnerModeAndExtendedAttributesButNotHardLinks) {
    VelmoraTest::TempDir tmp;
    fs::path target = tmp / "song.mp3";
    put(target, "old");
    ::chmod(target.c_str(), 0640);
    // Changing a file's owner to another user takes root, so the ownership checks apply only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    }
    const std::string note = "crate=Warmup";
    if (::setxattr(target.c_str(), "user.velmora.note", note.data(), note.size(), 0) != 0)
        GTEST_SKIP() << "this filesystem keeps no user extended attributes";
    // Both names now share one inode, so writing the new content in place would change the second
    // name as well.
    ASSERT_EQ(::link(target.c_str(), (tmp / "second-name.mp3").c_str()), 0);

    KestruneSupport::replaceFile(target, bytes("new content"));

    EXPECT_EQ(contentOf(target), "new content");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    char value[64] = {};
    // A missing attribute returns -1, which is turned into an empty string and so fails the
    // comparison below.
    ssize_t n = ::getxattr(target.c_str(), "user.velmora.note", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), note);
    // A rename cannot keep other names of the old file: they keep the old content.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(contentOf(tmp / "second-name.mp3"), "old");
    EXPECT_EQ(VelmoraTest::namesIn(tmp.path()), (std::vector<std::string>{"second-name.mp3", "song.mp3"}));
}

TEST(ReplaceFileTest, TheNewFileHasNoNameWhileItIsWritten) {
    VelmoraTest::TempDir tmp;
    if (!hasUnnamedFiles(tmp.path()))
        GTEST_SKIP() << "this filesystem has no unnamed files (O_TMPFILE)";
    fs::path target = tmp / "song.m4a";
    put(target, "old");
    std::vector<std::string> seen;
    // The callback runs while the new file is being written, so listing the folder from inside it
    // would reveal a working name.
    KestruneSupport::replaceFile(target, [&](int fd) {
        KestruneSupport::writeAll(fd, "new", 3);
        seen = VelmoraTest::namesIn(tmp.path());
    });
    EXPECT_EQ(seen, std::vector<std::string>{"song.m4a"});
    EXPECT_EQ(contentOf(target), "new");
}

TEST(ReplaceFileTest, ANameLeftByADeadWriterIsClearedAndALiveOneRefuses) {
    VelmoraTest::TempDir tmp;
    fs::path target = tmp / "song.mp3";
    put(target, "old");
    // The working name follows from the target alone, so competing writers of one file meet at the
    // same name and can detect each other.
    const fs::path hidden = KestruneSupport::replacementPath(target);
    EXPECT_EQ(hidden, tmp / ".velmora-song.mp3.tmp");

    // Left by a writer killed between link and rename: nobody holds it.
    put(hidden, "complete new content of a dead writer");
    KestruneSupport::replaceFile(target, bytes("mine"));
    EXPECT_EQ(contentOf(target), "mine");
    EXPECT_EQ(VelmoraTest::namesIn(tmp.path()), std::vector<std::string>{"song.mp3"});

    // Held by a living writer: this write stands back and changes nothing.
    put(hidden, "in progress");
    // flock belongs to the open file description, so this lock also conflicts with a separate open
    // made by the same process.
    int held = ::open(hidden.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    try {
        KestruneSupport::replaceFile(target, bytes("second"));
        ADD_FAILURE() << "a write went ahead while another one held the working name";
    } catch (const KestruneSupport::FileOpError& e) {
        EXPECT_NE(std::string(e.what()).find("Another write is under way"), std::string::npos) << e.what();
    }
    ::close(held);
    EXPECT_EQ(contentOf(target), "mine");
    EXPECT_EQ(contentOf(hidden), "in progress");

    // A very long name still has exactly one working name, within the limit.
    fs::path longTarget = tmp / (std::string(250, 'x') + ".mp3");
    // The target's name has 254 bytes. Adding the 9-byte prefix and the 4-byte suffix would give
    // 267, above the 255 that Linux allows, so the working name has to be shortened.
    EXPECT_LE(KestruneSupport::replacementPath(longTarget).filename().string().size(),
              static_cast<std::size_t>(NAME_MAX));
    // The shortened name must be repeatable too, or two writers of the same file would miss each
    // other.
    EXPECT_EQ(KestruneSupport::replacementPath(longTarget), KestruneSupport::replacementPath(longTarget));
}

TEST(ReplaceFileTest, AFileTheCallerMayNotWriteIsRefusedUntouched) {
    if (auto why = VelmoraTest::unprivilegedUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    VelmoraTest::UnprivilegedDir dir; // a folder the unprivileged user may write in
    // The folder is writable, so a rename over this file would succeed whatever its own mode says.
    // The refusal therefore has to come from a check of the file itself.
    const fs::path locked = dir / "locked.mp3";
    const fs::path open = dir / "open.mp3";
    put(locked, "kept");
    put(open, "old");
    dir.handOver(locked, 0444);
    dir.handOver(open, 0644);
    struct stat before {};
    ::stat(locked.c_str(), &before);

    // The result comes back as text: the returned string, or "threw: " and the message when the
    // body throws.
    std::string outcome = VelmoraTest::runUnprivileged([&] {
        KestruneSupport::replaceFile(locked, bytes("changed"));
        return std::string("written");
    });
    EXPECT_EQ(outcome.rfind("threw: No permission to write", 0), 0u) << outcome;
    struct stat after {};
    ::stat(locked.c_str(), &after);
    EXPECT_EQ(contentOf(locked), "kept");
    // The same inode shows that the file was not swapped for an identical copy.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(VelmoraTest::namesIn(dir.path()), (std::vector<std::string>{"locked.mp3", "open.mp3"}));

    // The same user replaces a file it may write, and stays its owner.
    outcome = VelmoraTest::runUnprivileged([&] {
        KestruneSupport::replaceFile(open, bytes("new"));
        return std::string("written");
    });
    EXPECT_EQ(outcome, "written");
    EXPECT_EQ(contentOf(open), "new");
    struct stat st {};
    ::stat(open.c_str(), &st);
    // Both files were handed to the same user, so the owner of the locked one serves as the
    // expected value.
    EXPECT_EQ(st.st_uid, after.st_uid);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}
