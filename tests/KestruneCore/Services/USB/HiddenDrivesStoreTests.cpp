/*
 * Checks a store that keeps a set of hidden drive identities in one JSON file: when it writes,
 * when it leaves the file alone, and what it makes of damaged content. Each test hands the store a
 * path in its own temporary folder and compares the answers from memory with the bytes on disk. A
 * second store built on the same path plays the part of a relaunch. The last test forks, because
 * the process must give up its privileges before a folder's mode bits can stop it from writing.
 */
#include "KestruneCore/Services/USB/HiddenDrivesStore.h"

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KestruneSupport/FileOps.h"
#include "tests/support/TempDir.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& p) {
    auto bytes = KestruneSupport::readFile(p);
    return std::string(bytes.begin(), bytes.end());
}

void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

const HiddenDriveIdentity kGeneric{"Generic", "Flash Disk", 32'000'000'000};
const HiddenDriveIdentity kAcme{"Acme", "Stick", 16'000'000'000};

} // namespace

TEST(HiddenDrivesStore, NothingIsWrittenUntilTheFirstChangeThenTheExactFile) {
    VelmoraTest::TempDir dir;
    const fs::path url = dir.path() / "Velmora" / "excluded-drives.json";
    HiddenDrivesStore store(url);
    EXPECT_TRUE(store.hidden().empty());
    // Restoring a drive that was not hidden changes nothing, so not even the parent folder may
    // appear.
    store.restore(kGeneric);
    EXPECT_FALSE(fs::exists(url.parent_path()));

    store.hide(kGeneric);
    // The whole text is pinned: two-space indent, a space on both sides of the colon, keys in
    // alphabetical order and a final newline.
    EXPECT_EQ(readText(url), "[\n"
                             "  {\n"
                             "    \"model\" : \"Flash Disk\",\n"
                             "    \"totalCapacityBytes\" : 32000000000,\n"
                             "    \"vendor\" : \"Generic\"\n"
                             "  }\n"
                             "]\n");
    // Sorted by display name whatever the order of hiding.
    store.hide(kAcme);
    // Parsed rather than compared as text, since only the order matters here: Acme was hidden
    // second but comes first.
    const KestruneSupport::Json saved = KestruneSupport::Json::parse(readText(url));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["vendor"], "Acme");
    EXPECT_EQ(saved[1]["vendor"], "Generic");

    // Reloaded by a new store (a relaunch).
    EXPECT_EQ(HiddenDrivesStore(url).hidden(), store.hidden());
}

TEST(HiddenDrivesStore, UnchangedSetIsNotRewrittenButClearAllAlwaysIs) {
    VelmoraTest::TempDir dir;
    const fs::path url = dir / "excluded-drives.json";
    HiddenDrivesStore store(url);
    std::vector<std::size_t> told;
    auto subscription = store.subscribe([&](const auto& set) { told.push_back(set.size()); });
    store.hide(kGeneric);
    // With the file gone, a save by either of the next two calls would show, because it would
    // bring the file back.
    fs::remove(url);
    store.hide(kGeneric);
    store.restore(kAcme);
    EXPECT_FALSE(fs::exists(url));
    store.clearAll();
    EXPECT_EQ(readText(url), "[]\n");
    store.clearAll();
    // The subscriber hears the current size at once (0), then 1 for the first hide. The repeated
    // hide and the restore of an unhidden drive are silent, while both clearAll calls report 0,
    // even the one on an empty set.
    EXPECT_EQ((std::vector<std::size_t>{0, 1, 0, 0}), told);
    EXPECT_FALSE(store.isHidden(kGeneric));
}

TEST(HiddenDrivesStore, DamagedFilesLoseOnlyTheirBadEntries) {
    struct Case {
        const char* label;
        const char* content;
        // Number of entries that survive loading. In the "wrong type" row the capacity is a string
        // and the second element a bare 7, so both are dropped and 0 remain.
        std::size_t loaded;
    };
    const Case cases[] = {
        {"not JSON", "hello", 0},
        {"not an array", R"({"vendor":"A","model":"B","totalCapacityBytes":1})", 0},
        {"one entry lacks vendor",
         R"([{"model":"B","totalCapacityBytes":1},{"vendor":"Acme","model":"Stick","totalCapacityBytes":16000000000}])",
         1},
        {"wrong type", R"([{"vendor":"A","model":"B","totalCapacityBytes":"1"}, 7])", 0},
        {"duplicate",
         R"([{"vendor":"A","model":"B","totalCapacityBytes":1},{"vendor":"A","model":"B","totalCapacityBytes":1}])",
         1},
        {"blanks kept", R"([{"vendor":" A ","model":"B","totalCapacityBytes":1}])", 1},
    };
    for (const auto& c : cases) {
        VelmoraTest::TempDir dir;
        const fs::path url = dir / "excluded-drives.json";
        writeText(url, c.content);
        HiddenDrivesStore store(url);
        EXPECT_EQ(store.hidden().size(), c.loaded) << c.label;
        EXPECT_EQ(readText(url), c.content) << c.label << ": loading must not touch the file";
        // The next save writes the survivors plus the new drive, so the bad entries leave the file
        // only now.
        store.hide(kGeneric);
        EXPECT_EQ(KestruneSupport::Json::parse(readText(url)).size(), c.loaded + 1) << c.label;
    }
    VelmoraTest::TempDir dir;
    writeText(dir / "excluded-drives.json", R"([{"vendor":" A ","model":"B","totalCapacityBytes":1}])");
    HiddenDrivesStore store(dir / "excluded-drives.json");
    // A loaded entry equals the identity with its blanks intact, and differs from what make()
    // returns for the same text.
    EXPECT_TRUE(store.isHidden(HiddenDriveIdentity{" A ", "B", 1}));
    EXPECT_FALSE(store.isHidden(HiddenDriveIdentity::make(" A ", "B", 1)));
}

// As an unprivileged user on a folder it may not write: the change stands in memory, one line
// goes to the log, the old file stays.
TEST(HiddenDrivesStore, ReadOnlyFolderKeepsTheChangeAndLogsOneLine) {
    VelmoraTest::TempDir dir;
    const fs::path folder = dir / "ro";
    const fs::path url = folder / "excluded-drives.json";
    // The file has to exist before the folder loses its write bits.
    writeText(url, "[]");
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The child runs as another user, who needs search permission on the folders above to reach
    // the file at all.
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir.path().parent_path(), fs::perms::others_exec, fs::perm_options::add);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // The group goes first: once the user id is dropped, the process may no longer change its
        // groups. Exit code 2 tells the parent that the switch failed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        std::vector<std::string> lines;
        HiddenDrivesStore store(url, [&](std::string_view line) { lines.emplace_back(line); });
        store.hide(kGeneric);
        // Sends two parts, the state and then the log line. With any other number of lines,
        // "lines: N" takes the log line's place and fails the parent's prefix check.
        const std::string out =
            (store.isHidden(kGeneric) ? "hidden\n" : "visible\n") +
            (lines.size() == 1 ? lines[0] : std::string("lines: ") + std::to_string(lines.size()));
        (void)!::write(report[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string out;
    char buf[512];
    // The read loop ends only when no write end is open, which is why the parent closes its own
    // copy first.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot switch to uid 65534";
    EXPECT_EQ(out.substr(0, out.find('\n')), "hidden");
    const std::string line = out.substr(out.find('\n') + 1);
    EXPECT_EQ(line.rfind("[HiddenDrivesStore] save failed: ", 0), 0u) << out;
    EXPECT_NE(line.find("excluded-drives.json"), std::string::npos) << out;
    EXPECT_EQ(readText(url), "[]");
    EXPECT_TRUE(HiddenDrivesStore(url).hidden().empty()) << "after a relaunch the drive is visible again";
}
