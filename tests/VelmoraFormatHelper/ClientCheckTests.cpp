/*
 * Checks the decision to let a client in, first with polkit replaced by a script, then with the
 * real bus client talking to a fake polkit. For the first half, a fixture builds a small process
 * tree and an installed program that match each other; a test spoils one detail, runs the
 * validation and compares the result, the log lines and the number of authority requests. The
 * second half serves a fake authority object on a private bus. Its handler unpacks the request
 * into a mutex-guarded record, which the test then compares with the subject it sent.
 */
#include "VelmoraFormatHelper/ClientCheck.h"

#include <fstream>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "KestruneSupport/FileHashing.h"
#include "VelmoraFormatHelper/PolkitAuthority.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace VelmoraFormatHelper;
using VelmoraTest::ScriptedAuthority;

namespace {

constexpr pid_t kPid = 4242;
constexpr std::uint64_t kStart = 987654;

// A /proc of our own: one process whose exe link and stat file the test writes, and an
// "installed program" with its recorded hash.
struct ProcFixture {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    VelmoraTest::TempDir dir;
    fs::path proc = dir / "proc";
    fs::path program = dir / "bin/velmora";
    fs::path record = dir / "velmora.sha256";

    // Leaves a state that passes: mode 0755, a matching hash, and an exe link to the program. The
    // copy belongs to the user running the tests, and the check refuses a program that is not
    // root's.
    ProcFixture() {
        fs::create_directories(program.parent_path());
        fs::copy_file("/bin/true", program);
        fs::permissions(program, fs::perms(0755));
        std::ofstream(record) << KestruneSupport::sha256HexOfFile(program);
        // Set explicitly because the umask decides the mode of a new file: with umask 002 the
        // record would be 0664, which is refused as writable by its group.
        fs::permissions(record, fs::perms(0644));
        process(kPid, program, kStart);
    }
    // Can be called again for the same pid to swap its program. The old link has to go first,
    // since create_symlink fails on an existing path; removing an absent one is no error.
    void process(pid_t pid, const fs::path& exe, std::uint64_t start) {
        const fs::path folder = proc / std::to_string(pid);
        fs::create_directories(folder);
        fs::remove(folder / "exe");
        fs::create_symlink(exe, folder / "exe");
        setStartTime(pid, start);
    }
    void setStartTime(pid_t pid, std::uint64_t start) {
        // A command name with blanks and a ')' of its own: fields count from the last ')'.
        std::string line = fmt::format("{} (velm ora) x) S", pid);
        // The state S is field 3, so these 18 zeros fill fields 4 to 21 and the start time lands
        // in field 22, its place in a Linux stat file.
        for (int field = 4; field <= 21; ++field)
            line += " 0";
        line += fmt::format(" {} 0 0 0\n", start);
        std::ofstream(proc / std::to_string(pid) / "stat") << line;
    }
    ClientRequirement requirement() const { return {program, record, proc}; }
};

struct CheckRun {
    bool passed = false;
    std::vector<std::string> lines;
    std::size_t asked = 0;
};

// Runs one validation with a fresh log. The count in asked is the authority's running total, so it
// describes this run alone only if the caller passes an unused authority.
CheckRun check(const ProcFixture& f, ScriptedAuthority& authority,
               KestruneCore::PeerCredentials peer = {kPid, 1000, 1000}) {
    VelmoraTest::RecordingLog log;
    ClientCheck c(f.requirement(), authority, log);
    CheckRun r;
    r.passed = c.validateClient(peer).has_value();
    r.lines = log.lines();
    r.asked = authority.asked.size();
    return r;
}

} // namespace

TEST(ClientCheck, InstalledProgramPassesAndPolkitSeesTheProcess) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    ProcFixture f;
    ScriptedAuthority authority;
    const CheckRun r = check(f, authority);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.lines, std::vector<std::string>{fmt::format("validateClient: PASSED (pid={})", kPid)});
    ASSERT_EQ(authority.asked.size(), 1u);
    EXPECT_EQ(authority.asked[0].pid, static_cast<std::uint32_t>(kPid));
    EXPECT_EQ(authority.asked[0].startTime, kStart);
    EXPECT_EQ(authority.asked[0].uid, 1000);
    EXPECT_EQ(authority.actions[0], "org.velmora.Velmora.FormatHelper.format");
}

// Every reason to refuse, each with its line; polkit is asked only once the program checks out.
TEST(ClientCheck, RefusalsWithTheirReasons) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        std::string what;
        std::function<void(ProcFixture&, ScriptedAuthority&)> arrange;
        // Part of the expected log line, matched as a substring, because some messages go on with
        // details that the case does not fix.
        std::string line;
        bool asksPolkit = false;
        KestruneCore::PeerCredentials peer = {kPid, 1000, 1000};
    };
    const std::string pidText = std::to_string(kPid);
    // Each arrange step starts from a passing fixture. Appending to the program, for example,
    // keeps its owner and mode, so the hash is what differs. In the reused pid case the start time
    // goes from 987654 to 987655 from within the authority's during hook, so the request has
    // already been made and asksPolkit is true.
    const std::vector<Case> cases = {
        {"no peer pid",
         [](ProcFixture&, ScriptedAuthority&) {},
         "validateClient: connection has no peer pid",
         false,
         {0, 1000, 1000}},
        {"another program",
         [](ProcFixture& f, ScriptedAuthority&) { f.process(kPid, "/usr/bin/python3", kStart); },
         "validateClient: executable check failed (pid=" + pidText + "): "},
        {"writable by others",
         [](ProcFixture& f, ScriptedAuthority&) { fs::permissions(f.program, fs::perms(0757)); },
         "is writable by group or others"},
        {"writable by its group",
         [](ProcFixture& f, ScriptedAuthority&) { fs::permissions(f.program, fs::perms(0775)); },
         "is writable by group or others"},
        {"not root's",
         [](ProcFixture& f, ScriptedAuthority&) { ASSERT_EQ(::chown(f.program.c_str(), 65534, 65534), 0); },
         "is not owned by root"},
        {"changed hash",
         [](ProcFixture& f, ScriptedAuthority&) { std::ofstream(f.program, std::ios::app) << "patched"; },
         "does not match the recorded"},
        {"no recorded hash", [](ProcFixture& f, ScriptedAuthority&) { fs::remove(f.record); },
         "no recorded hash at"},
        {"recorded hash writable by others",
         [](ProcFixture& f, ScriptedAuthority&) { fs::permissions(f.record, fs::perms(0666)); },
         "velmora.sha256 is writable by group or others"},
        {"gone before the check",
         [](ProcFixture& f, ScriptedAuthority&) { fs::remove(f.proc / std::to_string(kPid) / "stat"); },
         "validateClient: cannot read the start time of pid=" + pidText},
        {"pid reused during the polkit prompt",
         [](ProcFixture& f, ScriptedAuthority& a) { a.during = [&f] { f.setStartTime(kPid, kStart + 1); }; },
         "validateClient: process pid=" + pidText + " changed during the check", true},
        {"polkit says no",
         [](ProcFixture&, ScriptedAuthority& a) { a.answer = ScriptedAuthority::Answer::no; },
         "validateClient: polkit CheckAuthorization(pid=" + pidText + ") denied", true},
        {"polkit unreachable",
         [](ProcFixture&, ScriptedAuthority& a) { a.answer = ScriptedAuthority::Answer::error; },
         "validateClient: polkit CheckAuthorization(pid=" + pidText + ") failed: org.freedesktop.DBus.Error",
         true},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that one case's damage does not reach the next and the
        // count of requests starts at zero. The fixture is declared before the authority because
        // the during hook may hold a reference to it.
        ProcFixture f;
        ScriptedAuthority authority;
        c.arrange(f, authority);
        const CheckRun r = check(f, authority, c.peer);
        EXPECT_FALSE(r.passed) << c.what;
        // Stops here on a mismatch, as the next check indexes the first line.
        ASSERT_EQ(r.lines.size(), 1u) << c.what;
        EXPECT_NE(r.lines[0].find(c.line), std::string::npos) << c.what << ": " << r.lines[0];
        EXPECT_EQ(r.asked, c.asksPolkit ? 1u : 0u) << c.what;
    }
}

// A process counts as the same while its start time matches the one seen at validation: 987654
// passes, 987661 under the same pid does not, and a missing stat file is also a no.
TEST(ClientCheck, SameProcessIsCheckedAgainLater) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    ProcFixture f;
    ScriptedAuthority authority;
    VelmoraTest::RecordingLog log;
    ClientCheck c(f.requirement(), authority, log);
    const auto client = c.validateClient({kPid, 1000, 1000});
    ASSERT_TRUE(client);
    EXPECT_TRUE(c.stillSameProcess(*client));
    f.setStartTime(kPid, kStart + 7);
    EXPECT_FALSE(c.stillSameProcess(*client));
    fs::remove(f.proc / std::to_string(kPid) / "stat");
    EXPECT_FALSE(c.stillSameProcess(*client));
}

namespace {

// polkit's authority object, answering from a script and remembering what it was asked.
struct FakePolkit {
    // Taken by the handler while it fills the fields and by the test while it reads them or
    // changes the answer.
    std::mutex mutex;
    bool answer = true;
    std::string subjectKind, action;
    std::uint32_t pid = 0, flags = 0;
    std::uint64_t startTime = 0;
    std::int32_t uid = -1;
    int calls = 0;
};

// Reads the arguments strictly in signature order, as an sd-bus message is a sequential stream.
// Strings read from it point into the message, so they are copied into the record before the
// handler returns.
int checkAuthorization(sd_bus_message* m, void* userData, sd_bus_error*) {
    auto* p = static_cast<FakePolkit*>(userData);
    std::lock_guard lock(p->mutex);
    ++p->calls;
    const char* kind = nullptr;
    sd_bus_message_enter_container(m, 'r', "sa{sv}");
    sd_bus_message_read(m, "s", &kind);
    p->subjectKind = kind;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    // Returns 0 at the end of the array and a negative value on error; both end the loop.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string k = key;
        // Each known key is read with one fixed variant type: u for pid, t for the 64-bit start
        // time, i for the signed uid. Other keys are skipped, because an entry can be left only
        // once its contents are consumed.
        if (k == "pid")
            sd_bus_message_read(m, "v", "u", &p->pid);
        else if (k == "start-time")
            sd_bus_message_read(m, "v", "t", &p->startTime);
        else if (k == "uid")
            sd_bus_message_read(m, "v", "i", &p->uid);
        else
            sd_bus_message_skip(m, "v");
        sd_bus_message_exit_container(m);
    }
    // Leaves the array, then the struct around it; the action string can be read only from the top
    // level.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    const char* action = nullptr;
    const char* cancellation = nullptr;
    sd_bus_message_read(m, "s", &action);
    sd_bus_message_skip(m, "a{ss}");
    sd_bus_message_read(m, "us", &p->flags, &cancellation);
    p->action = action;
    // A refusal is also a normal reply, with the first boolean false. The last 0 is the element
    // count of the string map, so no pairs follow.
    return sd_bus_reply_method_return(m, "(bba{ss})", p->answer ? 1 : 0, 0, 0);
}

// The signatures must agree with what the handler reads and returns. The unprivileged flag admits
// callers without special capabilities.
const sd_bus_vtable kPolkitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", checkAuthorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

// The request polkit gets over D-Bus: a unix-process subject with pid, start time and uid, the
// helper's action, and user interaction allowed.
TEST(PolkitAuthority, AsksPolkitOverTheBus) {
    VelmoraTest::PrivateBus bus;
    if (!bus.ok())
        GTEST_SKIP() << bus.whyNot();
    FakePolkit polkit;
    {
        // The inner block ends this service's life, and with it the ownership of the name, before
        // the last check.
        VelmoraTest::BusService service(bus.address(), "org.freedesktop.PolicyKit1",
                                        "/org/freedesktop/PolicyKit1/Authority",
                                        "org.freedesktop.PolicyKit1.Authority", kPolkitVtable, &polkit);
        PolkitAuthority authority(bus.address(), std::chrono::seconds(10));
        // The start time does not fit in 32 bits, so a truncation on the way would show up in the
        // comparison.
        const ProcessSubject subject{4242, 123456789012ull, 1000};
        EXPECT_TRUE(authority.checkAuthorization(subject, kFormatActionID));
        {
            // Released before the second request: the handler needs the same mutex, and holding it
            // here would keep the reply from being sent.
            std::lock_guard lock(polkit.mutex);
            EXPECT_EQ(polkit.subjectKind, "unix-process");
            EXPECT_EQ(polkit.pid, 4242u);
            EXPECT_EQ(polkit.startTime, 123456789012ull);
            EXPECT_EQ(polkit.uid, 1000);
            EXPECT_EQ(polkit.action, "org.velmora.Velmora.FormatHelper.format");
            EXPECT_EQ(polkit.flags, 1u);
            polkit.answer = false;
        }
        EXPECT_FALSE(authority.checkAuthorization(subject, kFormatActionID));
    }
    // Nobody owns polkit's name any more: an error, never a yes.
    PolkitAuthority authority(bus.address(), std::chrono::seconds(10));
    // Silence is kept apart from refusal: a negative reply returns false, a missing service
    // throws.
    EXPECT_THROW(authority.checkAuthorization({1, 1, 0}, kFormatActionID), AuthorityError);
}
