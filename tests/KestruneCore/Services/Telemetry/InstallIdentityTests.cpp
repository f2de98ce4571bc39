/*
 * Checks how an install gets its lasting id and how it describes the system it runs on. The
 * constructor is given the id file, the app version and the paths of the system files, so the
 * tests put prepared files in a temporary folder and look at the fields it fills. Building a
 * second identity on the same id file stands for the next launch.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "KestruneCore/Services/Telemetry/InstallIdentity.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
using VelmoraTest::TempDir;

namespace {

// Returns the raw bytes, line ends included; a file that cannot be opened gives an empty string.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the three system files at a path that does not exist, so nothing from the host machine
// gets into the result. The fourth value is the architecture.
InstallIdentity::SystemFiles noSystem(const TempDir& dir) {
    return {dir / "none", dir / "none", dir / "none", "x86_64"};
}

} // namespace

TEST(InstallIdentity, TheIdFile) {
    struct Case {
        const char* name;
        std::optional<std::string> content; // none: no file
        std::optional<std::string> id;      // none: a new random id
        // When false, the file must keep its exact bytes, even if the id in memory was normalised.
        bool rewritten;
    };
    // The first row is read as a lower-case id, yet its file keeps the upper-case letters, the
    // leading space and the line feed. The other rows hold no usable id, so a new one replaces the
    // content.
    const Case cases[] = {
        {"kept, lower-cased and trimmed", " 0F8FAD5B-D9CB-469F-A165-70867728950E\n",
         "0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt, true},
        {"short", "0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt, true},
        {"no hyphens", "0f8fad5bd9cb469fa16570867728950e", std::nullopt, true},
        {"other text", "hello", std::nullopt, true},
        {"empty", "", std::nullopt, true},
        {"not UTF-8", "\xff\xfe", std::nullopt, true},
        {"missing", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The folder "sub" exists only when the case has content; for the missing file the
        // constructor has to create it.
        const auto file = dir / "sub" / "install_id";
        if (c.content) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << *c.content;
        }
        const InstallIdentity identity(file, "1.0", noSystem(dir));
        EXPECT_TRUE(InstallIdentity::isValidUUID(identity.id)) << c.name;
        EXPECT_EQ(identity.id, KestruneSupport::lowercased(identity.id)) << c.name;
        if (c.id) {
            EXPECT_EQ(identity.id, *c.id) << c.name;
        }
        // A rewritten file holds the id alone, without a line feed.
        EXPECT_EQ(readAll(file), c.rewritten ? identity.id : *c.content) << c.name;
        EXPECT_FALSE(identity.storeError) << c.name;
        // The next launch reads the same id back.
        EXPECT_EQ(InstallIdentity(file, "1.0", noSystem(dir)).id, identity.id) << c.name;
    }
}

TEST(InstallIdentity, AFolderThatCannotBeWrittenGivesANewIdEachTimeAndNoError) {
    TempDir dir;
    std::filesystem::create_directories(dir / "locked");
    std::filesystem::permissions(dir / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    const auto file = dir / "locked" / "install_id";
    // Root writes anywhere: the check runs in a child that drops to an unprivileged user.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first, because after setuid the process would no longer have the
        // right to change it. Exit code 3 tells a failed drop from a failed check, which gives 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        const InstallIdentity a(file, "1", noSystem(dir));
        const InstallIdentity b(file, "1", noSystem(dir));
        std::error_code ec;
        // Two different ids show that nothing was kept, and storeError reports it without an
        // exception. The child ends with _exit, so it runs no destructors and the temporary folder
        // stays the parent's to remove.
        const bool ok = a.id != b.id && a.storeError && b.storeError && InstallIdentity::isValidUUID(a.id) &&
                        !std::filesystem::exists(file, ec);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The first test rules out a child ended by a signal, which has no valid exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(InstallIdentity, SystemDescriptionAndUserAgent) {
    TempDir dir;
    std::ofstream(dir / "os-release")
        << "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";
    std::ofstream(dir / "product_name") << "ThinkPad X1 Carbon Gen 9\n";
    // The explicit length keeps the zero byte in the text: 22 characters of name, the zero and 4
    // of "junk" make 27. The model must end at the zero.
    std::ofstream(dir / "model", std::ios::binary) << std::string("Raspberry Pi 4 Model B\0junk", 27);
    const InstallIdentity identity(dir / "id", "1.4.2",
                                   {dir / "os-release", dir / "product_name", dir / "model", "x86_64"});
    EXPECT_EQ(identity.osVersion, "Debian GNU/Linux 12");
    EXPECT_EQ(identity.architecture, "x86_64");
    EXPECT_EQ(identity.hardwareModel, "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(identity.userAgent(), "Velmora/1.4.2 (Debian GNU/Linux 12; x86_64)");

    // Without a product name the model file is used instead, and an empty app version becomes
    // 0.0.0.
    const InstallIdentity board(dir / "id", "", {dir / "os-release", dir / "none", dir / "model", "aarch64"});
    EXPECT_EQ(board.hardwareModel, "Raspberry Pi 4 Model B");
    EXPECT_EQ(board.appVersion, "0.0.0");
    EXPECT_EQ(board.userAgent(), "Velmora/0.0.0 (Debian GNU/Linux 12; aarch64)");
    EXPECT_EQ(InstallIdentity(dir / "id", "1", noSystem(dir)).hardwareModel, "unknown");

    // Single quotes are stripped like double ones, a missing VERSION_ID leaves the name alone, and
    // the last line needs no line feed.
    EXPECT_EQ(InstallIdentity::osVersionFromRelease("NAME='Arch Linux'\n"), "Arch Linux");
    EXPECT_EQ(InstallIdentity::osVersionFromRelease("NAME=Fedora\nVERSION_ID=40"), "Fedora 40");
    // Without a release file the text comes from elsewhere and may differ by machine, so it only
    // has to be non-empty.
    EXPECT_FALSE(InstallIdentity(dir / "id", "1", noSystem(dir)).osVersion.empty());
}
