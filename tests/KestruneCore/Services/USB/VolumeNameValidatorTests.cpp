/*
 * Checks the volume name rules twice: against a table of expected outcomes, and against the real
 * formatting tools. The second test formats image files with mkfs, reads the label back with blkid
 * and compares it with the validator's text. Both tests share cases(), so a new row is also tried
 * on the tools. The tool test is skipped where one of the programs is not installed.
 */
#include "KestruneCore/Services/USB/VolumeNameValidator.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

using namespace KestruneCore;
using NameOutcome = VolumeNameValidator::Outcome;

// POSIX leaves it to the program to declare this; run() passes it on so that the tools get the
// test's own environment.
extern char** environ;

namespace {

constexpr auto fat32 = FilesystemArg::fat32;
constexpr auto exfat = FilesystemArg::exfat;

const std::string kFAT32NonASCII = "FAT32 volume name must be ASCII (rejected non-ASCII character).";
const std::string kControl = "Control characters not allowed in volume name.";

struct Case {
    std::string name;
    FilesystemArg fs;
    NameOutcome expected;
};

// The rows also fix the order of the steps. Blank names turn into a default label. FAT32 names are
// upper-cased before they are judged, so "no name" is refused as NO NAME. A name that breaks two
// rules shows which is reported: one with an accented letter, a dot and a semicolon gets the
// non-ASCII message. Spaces at the ends are trimmed, but a line break there is refused as a
// control character.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"   ", fat32, NameOutcome::ok("VELMORA")},
        {"", exfat, NameOutcome::ok("Velmora")},
        {" My Set 1 ", exfat, NameOutcome::ok("My Set 1")},
        {" My Set 1 ", fat32, NameOutcome::ok("MY SET 1")},
        {"djset1", fat32, NameOutcome::ok("DJSET1")},
        {"ABCDEFGHIJK", fat32, NameOutcome::ok("ABCDEFGHIJK")},
        {"ABCDEFGHIJKL", fat32,
         NameOutcome::invalid("FAT32 volume name must be 11 characters or fewer (got 12).")},
        {"stra\u00dfe", fat32, NameOutcome::ok("STRASSE")},
        {"caf\u00e9", fat32, NameOutcome::invalid(kFAT32NonASCII)},
        {"caf\u00e9", exfat, NameOutcome::ok("caf\u00e9")},
        {"A.B", fat32, NameOutcome::invalid("Character not allowed in FAT32 volume name: '.'")},
        {"A.B", exfat, NameOutcome::ok("A.B")},
        {"A;B", fat32, NameOutcome::invalid("Character not allowed in FAT32 volume name: ';'")},
        {"A;B", exfat, NameOutcome::invalid("Character not allowed in exFAT volume name: ';'")},
        {"A\"B", exfat, NameOutcome::invalid("Character not allowed in exFAT volume name: '\"'")},
        {"12345678901", exfat, NameOutcome::ok("12345678901")},
        {"123456789012", exfat,
         NameOutcome::invalid("exFAT volume name must be 11 characters or fewer (got 12).")},
        // U+1F3A7 takes two UTF-16 code units: six of them are twelve.
        {"\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7", exfat,
         NameOutcome::ok("\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7")},
        {"\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7\U0001F3A7", exfat,
         NameOutcome::invalid("exFAT volume name must be 11 characters or fewer (got 12).")},
        {"\u26a1Set", exfat, NameOutcome::ok("\u26a1Set")},
        {"A\tB", exfat, NameOutcome::invalid(kControl)},
        {"A\tB", fat32, NameOutcome::invalid(kControl)},
        {"\nSET", exfat, NameOutcome::invalid(kControl)},
        {"SET\r\n", fat32, NameOutcome::invalid(kControl)},
        {"A\x7f"
         "B",
         fat32,
         NameOutcome::ok("A\x7f"
                         "B")},
        {"\u00e9.;", fat32, NameOutcome::invalid(kFAT32NonASCII)},
        {"a;b.", exfat, NameOutcome::invalid("Character not allowed in exFAT volume name: ';'")},
        {"no name", fat32,
         NameOutcome::invalid("FAT32 volume name cannot be NO NAME: it marks a volume without a name.")},
        {"no name", exfat, NameOutcome::ok("no name")},
    };
    return table;
}

// Runs a program with an argument vector (no shell, so any byte reaches the tool).
int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    // Only borrows the strings in argv, which must stay alive until the spawn call has returned.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The spawn call finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output goes into the pipe, while its error messages are dropped so that
    // expected refusals do not fill the test log.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buf[512];
    // Reads to the end before waiting for the child. The other way round, a child that fills the
    // pipe would block while the parent waits for it. The end is reached only because the parent
    // has closed its own copy of the write end.
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // Looked at only now, so that both ends of the pipe are closed even when the program could not
    // be started.
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output)
        *output = out;
    // A child ended by a signal gives -1, the same as one that never started, so callers can treat
    // any non-zero result as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through a shell because "command" is built into it. The name is put into the command line
// unquoted, so pass a plain word.
bool haveTool(const char* name) {
    return run({"sh", "-c", std::string("command -v ") + name}) == 0;
}

// Formats an image with the label; the label blkid reads back, or nullopt when the tool refused.
std::optional<std::string> formatAndReadBack(const std::filesystem::path& image, FilesystemArg fs,
                                             const std::string& label) {
    const int rc = fs == fat32 ? run({"mkfs.vfat", "-F", "32", "-n", label, image.string()})
                               : run({"mkfs.exfat", "-L", label, image.string()});
    if (rc != 0)
        return std::nullopt;
    std::string out;
    // The -p option makes blkid probe the image itself and not answer from its cache, which could
    // hold the label of an earlier round.
    run({"blkid", "-p", "-s", "LABEL", "-o", "value", image.string()}, &out);
    // Takes off just the newline that blkid adds; spaces in the label stay, so the comparison is
    // exact.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

TEST(VolumeNameValidator, RulesTable) {
    const VolumeNameValidator validator;
    for (const auto& c : cases())
        EXPECT_EQ(validator.normalise(c.name, c.fs), c.expected) << "[" << c.name << "] " << toString(c.fs);
}

// The rules agree with the tools that will write the label: a name we accept is taken and reads
// back unchanged; a name the tool refuses is refused here first.
TEST(VolumeNameValidator, AgreesWithMkfsAndBlkid) {
    for (const char* tool : {"mkfs.vfat", "mkfs.exfat", "blkid"})
        if (!haveTool(tool))
            GTEST_SKIP() << tool << " is not installed (dosfstools, exfatprogs, util-linux)";
    VelmoraTest::TempDir dir;
    const auto fatImage = dir / "fat32.img", exfatImage = dir / "exfat.img";
    for (const auto& [image, size] : {std::pair{fatImage, 40 << 20}, std::pair{exfatImage, 8 << 20}}) {
        // The file has to exist first, because resize_file fails on a missing one.
        std::ofstream(image).close();
        std::filesystem::resize_file(image, static_cast<std::uintmax_t>(size));
    }
    const VolumeNameValidator validator;
    // A copy, so the extra inputs below stay out of the rules table. Their expected outcome is
    // left empty because this test does not look at it.
    std::vector<Case> inputs = cases();
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // escape.
    inputs.push_back({"A\x01"
                      "B",
                      exfat, NameOutcome{}});
    inputs.push_back({"a*b", fat32, NameOutcome{}});
    // Two images serve all the rounds, each format replacing the label before it. A name refused
    // here but taken by the tool passes, so the rules may be stricter than the tools but not
    // looser.
    for (const auto& c : inputs) {
        const auto image = c.fs == fat32 ? fatImage : exfatImage;
        const NameOutcome outcome = validator.normalise(c.name, c.fs);
        if (outcome.isOK()) {
            EXPECT_EQ(formatAndReadBack(image, c.fs, outcome.text), outcome.text) << "[" << c.name << "]";
        }
        // A name the tool refuses as typed is refused here, or rewritten into one it takes (above).
        if (!c.name.empty() && !formatAndReadBack(image, c.fs, c.name)) {
            // For example, if the tool refused "djset1" on FAT32, the check would still hold,
            // because the validator turns that name into DJSET1.
            EXPECT_TRUE(!outcome.isOK() || outcome.text != c.name) << "[" << c.name << "]";
        }
    }
}
