#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "KestruneSupport/FileHashing.h"
#include "tests/support/HelperHarness.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace fs = std::filesystem;
using namespace KestruneCore;
using namespace std::chrono_literals;
using Status = FormatHelperClient::HelperStatus;

namespace {

constexpr const char* kUnit = "org.velmora.Velmora.FormatHelper.socket";

// systemd's manager object, as far as the client uses it.
struct FakeSystemd {
    std::mutex mutex;
    std::optional<std::string> state; // nullopt: no unit file
    // Whether the manager has read the unit file: it was installed after the manager started,
    // so only a reload makes it known.
    bool loaded = false;
    // While this is empty, enabling is not refused on its account. It is looked at after the
    // loaded check, so a test sees this error once the client has sent a Reload.
    std::string enableError;        // a D-Bus error name EnableUnitFiles answers with
    std::vector<std::string> calls; // "Method unit interactive|plain"

    // Takes no lock itself: the handlers call it with the mutex already held, and locking a
    // std::mutex twice on one thread would hang. The third word shows whether the caller allowed
    // systemd to ask for a password.
    void record(sd_bus_message* m, const char* method, const std::string& unit) {
        calls.push_back(
            std::string(method) + " " + unit + " " +
            (sd_bus_message_get_allow_interactive_authorization(m) > 0 ? "interactive" : "plain"));
    }
    // Moves the list out and leaves an empty one, so the next check sees just the calls made since
    // this one.
    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

// sd-bus hands over ownership of the array and of each string in it, so the first name is copied
// before both are freed. The checks accept a null array, so a list without entries gives an empty
// name.
std::string firstOfList(sd_bus_message* m) {
    char** units = nullptr;
    sd_bus_message_read_strv(m, &units);
    std::string first = units && units[0] ? units[0] : "";
    for (char** u = units; u && *u; ++u)
        free(*u);
    free(units);
    return first;
}

// Leaves no entry in calls, so asking for a status never shows up in what takeCalls returns. It
// also ignores loaded: an installed unit is reported as "disabled" even before a Reload, while
// EnableUnitFiles would still answer that there is no such unit.
int getUnitFileState(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* s = static_cast<FakeSystemd*>(data);
    std::lock_guard lock(s->mutex);
    const char* unit = nullptr;
    sd_bus_message_read(m, "s", &unit);
    if (!s->state || unit != std::string(kUnit))
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.FileNotFound",
                                "No such file or directory");
    return sd_bus_reply_method_return(m, "s", s->state->c_str());
}

int enableUnitFiles(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* s = static_cast<FakeSystemd*>(data);
    std::lock_guard lock(s->mutex);
    // Recorded before the checks, so that a refused attempt still appears in the list. Reading the
    // name here also moves past the string array; the two booleans after it are left unread.
    s->record(m, "EnableUnitFiles", firstOfList(m));
    if (!s->loaded)
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit file does not exist.");
    if (!s->enableError.empty())
        return sd_bus_error_set(error, s->enableError.c_str(), "Access denied");
    s->state = "enabled";
    // The first 0 is the boolean, the second the number of entries in the array of changes, so no
    // strings follow.
    return sd_bus_reply_method_return(m, "ba(sss)", 0, 0);
}

// Unlike enabling, this needs no earlier Reload. The new state is what the client's next status
// query gets, which turns "enabled" into needsApproval.
int disableUnitFiles(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(data);
    std::lock_guard lock(s->mutex);
    s->record(m, "DisableUnitFiles", firstOfList(m));
    s->state = "disabled";
    return sd_bus_reply_method_return(m, "a(sss)", 0);
}

// Shared by starting and stopping, which take the same arguments. It leaves the unit file state
// alone, as starting a socket does not enable it: a client that skipped EnableUnitFiles would
// still be told "disabled". The mode is read but not recorded, and the job path in the reply is a
// fixed one.
int changeUnit(sd_bus_message* m, void* data, const char* method, sd_bus_error* error) {
    auto* s = static_cast<FakeSystemd*>(data);
    std::lock_guard lock(s->mutex);
    const char* unit = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &unit, &mode);
    s->record(m, method, unit);
    if (!s->loaded)
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit not found.");
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/7");
}

// Reads the unit files again: one installed since the last reload becomes known only now.
int reload(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(data);
    std::lock_guard lock(s->mutex);
    // With an empty unit name the entry has two spaces in a row, "Reload  interactive", and the
    // expected lists below spell it that way.
    s->record(m, "Reload", "");
    // With no unit file this becomes false again, so a Reload after the unit is gone makes
    // enabling and starting fail with NoSuchUnit.
    s->loaded = s->state.has_value();
    return sd_bus_reply_method_return(m, "");
}

int startUnit(sd_bus_message* m, void* data, sd_bus_error* error) {
    return changeUnit(m, data, "StartUnit", error);
}
int stopUnit(sd_bus_message* m, void* data, sd_bus_error* error) {
    return changeUnit(m, data, "StopUnit", error);
}

// The signatures have to agree with what the handlers read and append, since sd-bus checks them
// against the messages. The unprivileged flag keeps sd-bus from refusing a caller for lack of
// privileges before the handler runs, so refusals come from the fake itself.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetUnitFileState", "s", "s", getUnitFileState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", enableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", disableUnitFiles, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", reload, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A client wired to a fake systemd on a private bus, a debug log in a folder of its own and an
// in-memory settings store.
struct ClientFixture {
    // Declaration order matters from here on: log, helper and socketPath are built from dir, and
    // manager, which is given a pointer to systemd, is destroyed before it and before the bus.
    VelmoraTest::TempDir dir;
    FakeSystemd systemd;
    std::unique_ptr<VelmoraTest::PrivateBus> bus = std::make_unique<VelmoraTest::PrivateBus>();
    std::unique_ptr<VelmoraTest::BusService> manager;
    std::unique_ptr<SystemdServiceRegistrar> registrar;
    KestruneSupport::InMemoryKeyValueStore defaults;
    KestruneSupport::DebugLog log{{dir / "logs", {}, false}};
    fs::path helper = dir / "velmora-format-helper";
    fs::path socketPath = dir / "helper.sock";

    ClientFixture() {
        // Written before the bus check, because the client looks at this file both for its status
        // and for its hash. The temporary stream closes at once, so the contents are complete.
        std::ofstream(helper) << "helper build 1";
        // Without a bus, manager and registrar stay null. A test therefore has to pass REQUIRE_BUS
        // before it calls client(), which dereferences registrar.
        if (!bus->ok())
            return;
        manager = std::make_unique<VelmoraTest::BusService>(
            bus->address(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
            "org.freedesktop.systemd1.Manager", kManagerVtable, &systemd);
        // The callback answers whether systemd is running. It says yes here, so that the client
        // goes on to ask the fake manager.
        registrar = std::make_unique<SystemdServiceRegistrar>(
            SystemdServiceRegistrar::Options{kUnit, bus->address(), [] { return true; }, 10s, 10s});
    }
    FormatHelperClient client(FormatHelperClient::Timeouts timeouts = {}) {
        return FormatHelperClient({*registrar, defaults, log, socketPath, helper, timeouts});
    }
    void setState(std::optional<std::string> state) {
        std::lock_guard lock(systemd.mutex);
        systemd.state = std::move(state);
    }
    // The debug log's lines without their time stamps: "[HELPER] message | fields".
    std::vector<std::string> lines() const {
        // Reads the file anew at each call, so lines logged since the last call are included.
        // Cutting after the first "] " drops the time stamp and keeps the category: "[time]
        // [HELPER] text" becomes "[HELPER] text".
        std::vector<std::string> out;
        std::ifstream in(log.fileURL());
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
    // Matches from the start of the message, in the order logged. A short prefix gathers a whole
    // family: "refreshIfBinaryChanged" finds each of that method's lines, whatever follows the
    // name.
    std::vector<std::string> linesAbout(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind("[HELPER] " + prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
};

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself and
// not in a helper function, where the test would carry on with a null registrar.
#define REQUIRE_BUS(f)                                                                                       \
    if (!(f).bus->ok())                                                                                      \
    GTEST_SKIP() << (f).bus->whyNot()

// A one-shot helper stand-in on the fixture's socket: reads a request and answers with `reply`
// bytes (nullopt: closes without answering; "silent": holds the connection open).
class ScriptedHelper {
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept4 has not been reached yet. The reply is captured by
    // value because the parameter is gone by the time the thread uses it.
    ScriptedHelper(const fs::path& socketPath, std::optional<std::string> reply, bool silent = false)
        : listener_(VelmoraTest::listenOnSocket(socketPath)) {
        thread_ = std::thread([this, reply, silent] {
            KestruneSupport::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // Counts each return of accept4, including the one forced by the destructor, so the
            // number means a client only while this object is still alive.
            ++accepted;
            // A client that hangs up early or sends nothing in time makes these calls throw. An
            // exception leaving the thread function would end the whole test program, so it stops
            // here.
            try {
                request = readHelperMessage(c.get(), std::chrono::steady_clock::now() + 5s);
                if (silent) {
                    char byte;
                    ::recv(c.get(), &byte, 1, 0); // until the client gives up
                } else if (reply) {
                    writeHelperMessage(c.get(), *reply, std::chrono::steady_clock::now() + 5s);
                }
            } catch (const HelperTransportError&) {
            }
        });
    }
    // With no client so far, the thread is still blocked in accept4 and join would wait forever;
    // shutting the listener down wakes it. Once a client has been accepted, the thread ends by
    // itself: after its reply, at the 5s limit, or when the client closes.
    ~ScriptedHelper() {
        if (accepted == 0)
            ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    // Atomic because the thread writes it while the test and the destructor read it.
    std::atomic<int> accepted{0};
    std::string request;

private:
    KestruneSupport::UniqueFd listener_;
    std::thread thread_;
};

} // namespace

TEST(FormatHelperClient, StatusFromTheSocketUnit) {
    ClientFixture f;
    REQUIRE_BUS(f);
    auto client = f.client();
    // "masked" stands for a state that is neither enabled nor disabled: the unit exists, so the
    // answer is notRegistered and not unavailable.
    const std::vector<std::pair<std::optional<std::string>, Status::Case>> cases = {
        {std::nullopt, Status::Case::unavailable},
        {"disabled", Status::Case::needsApproval},
        {"enabled", Status::Case::enabled},
        {"masked", Status::Case::notRegistered},
    };
    for (const auto& [state, expected] : cases) {
        f.setState(state);
        EXPECT_EQ(client.currentStatus().kind, expected) << state.value_or("no unit");
    }
    f.setState(std::nullopt);
    EXPECT_EQ(client.currentStatus().message,
              "The format helper is not installed: systemd does not know its service.");
    // Nothing is asked of systemd that it could only refuse, and nobody is asked for a password.
    f.systemd.takeCalls();
    EXPECT_EQ(client.registerAndOpenSettings(),
              Status::unavailable("The format helper is not installed: systemd does not know its service."));
    // A Reload would have been recorded too, so an empty list shows that registration gave up
    // after the status query.
    EXPECT_EQ(f.systemd.takeCalls(), std::vector<std::string>{});
    // The first such line comes from the loop's first case, which also had no unit file; hence the
    // raw value not-found.
    EXPECT_EQ(f.linesAbout("currentStatus").front(),
              "[HELPER] currentStatus | helperPath=" + f.helper.string() + " raw=not-found");
}

TEST(FormatHelperClient, RegisteringEnablesAndStartsTheSocketWithInteractiveAuthorisation) {
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("disabled");
    auto client = f.client();
    // The fake starts with loaded false and state "disabled". Reload finds a state and sets
    // loaded, EnableUnitFiles then passes its check and sets "enabled", and StartUnit answers with
    // a job. Leaving out the Reload would end in NoSuchUnit at the second step.
    EXPECT_EQ(client.registerAndOpenSettings(), Status::enabled());
    // The unit was installed after the manager last read its units: it is read again first.
    EXPECT_EQ(f.systemd.takeCalls(),
              (std::vector<std::string>{"Reload  interactive",
                                        "EnableUnitFiles " + std::string(kUnit) + " interactive",
                                        "StartUnit " + std::string(kUnit) + " interactive"}));
    EXPECT_EQ(f.linesAbout("register() succeeded"),
              std::vector<std::string>{"[HELPER] register() succeeded | postStatus=enabled"});
    EXPECT_EQ(f.linesAbout("register() begin").size(), 1u);

    // Undoing goes the other way round: the socket is stopped first and then disabled, and the
    // fake is left at "disabled", which the status below reads as needsApproval.
    client.unregister();
    EXPECT_EQ(f.systemd.takeCalls(),
              (std::vector<std::string>{"StopUnit " + std::string(kUnit) + " interactive",
                                        "DisableUnitFiles " + std::string(kUnit) + " interactive"}));
    EXPECT_EQ(client.currentStatus(), Status::needsApproval());
    EXPECT_EQ(f.linesAbout("service.unregister() succeeded").size(), 1u);
}

TEST(FormatHelperClient, RefusedRegistrationIsRejected) {
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("disabled");
    f.systemd.enableError = "org.freedesktop.DBus.Error.AccessDenied";
    auto client = f.client();
    // Reload succeeds and makes the unit known, so the refusal comes from enableError and not from
    // NoSuchUnit. The D-Bus error's text becomes the status message, and its name ends up in the
    // log as the domain.
    const Status status = client.registerAndOpenSettings();
    EXPECT_EQ(status.kind, Status::Case::rejected);
    EXPECT_EQ(status.message, "Access denied");
    // Nothing is started after a refusal, and it is never stored as a state.
    EXPECT_EQ(f.systemd.takeCalls(),
              (std::vector<std::string>{"Reload  interactive",
                                        "EnableUnitFiles " + std::string(kUnit) + " interactive"}));
    // The fake returned its error before changing the state, which is still "disabled". A fresh
    // query therefore says needsApproval: rejected describes the one attempt and not the unit.
    EXPECT_EQ(client.currentStatus(), Status::needsApproval());
    const auto threw = f.linesAbout("register() THREW");
    ASSERT_EQ(threw.size(), 1u);
    EXPECT_NE(threw[0].find("domain=org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << threw[0];
}

// Without systemd as PID 1 there is nothing to ask: the answer comes at once, and the bus (here
// one that would never answer) is not touched.
TEST(FormatHelperClient, WithoutSystemdTheAnswerComesAtOnce) {
    VelmoraTest::TempDir dir;
    const fs::path dead = dir / "dead-bus";
    // Listens but never accepts, so a connection could be opened and would then get no answer.
    KestruneSupport::UniqueFd listener = VelmoraTest::listenOnSocket(dead);
    // The callback says that systemd is not running. The 60s values are far above the 2s allowed
    // at the end, so a client that waited on this bus for as long as they permit would fail the
    // test.
    SystemdServiceRegistrar registrar({kUnit, "unix:path=" + dead.string(), [] { return false; }, 60s, 60s});
    KestruneSupport::InMemoryKeyValueStore defaults;
    KestruneSupport::DebugLog log({dir / "logs", {}, false});
    FormatHelperClient client({registrar, defaults, log, dir / "helper.sock", dir / "helper"});

    const auto started = std::chrono::steady_clock::now();
    const Status status = client.currentStatus();
    EXPECT_EQ(status, Status::unavailable(
                          "systemd is not running on this system, and the format helper is not installed."));
    EXPECT_EQ(client.registerAndOpenSettings(), status);
    // Creating the helper file changes the message but not the kind of status, so the client has
    // to look for the file at each query and not once when it is built.
    std::ofstream(dir / "helper") << "helper build 1";
    EXPECT_EQ(client.currentStatus(),
              Status::unavailable(
                  "systemd is not running on this system, and the format helper needs it to start."));
    try {
        client.format("sdb", FilesystemArg::exfat, "Velmora", 0);
        ADD_FAILURE() << "format went ahead";
    } catch (const FormatHelperError& e) {
        // The same code as for a helper whose unit is not installed: both are the unavailable
        // status.
        EXPECT_EQ(e.code(), 2);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The status gate comes before any connection.
TEST(FormatHelperClient, FormatNeedsAnEnabledHelper) {
    ClientFixture f;
    REQUIRE_BUS(f);
    // Listens on the very path the client would connect to, so a connection would succeed and be
    // counted. That gives the zero checked at the end its meaning; without a listener it would
    // prove nothing.
    ScriptedHelper helper(f.socketPath, std::string("{}"));
    auto client = f.client();
    // needsApproval gives code 1 and unavailable gives code 2, each with its own advice to the
    // user.
    const std::vector<std::pair<std::optional<std::string>, std::pair<int, std::string>>> cases = {
        {"disabled",
         {1,
          "Approve the format helper with the administrator password (Format Drive\u2026), then try again."}},
        {std::nullopt, {2, "Helper not registered. Use 'Format Drive\u2026' to start the approval flow."}},
    };
    for (const auto& [state, expected] : cases) {
        f.setState(state);
        try {
            client.format("sdb", FilesystemArg::exfat, "Velmora", 0);
            ADD_FAILURE() << "format went ahead";
        } catch (const FormatHelperError& e) {
            EXPECT_EQ(e.code(), expected.first);
            EXPECT_EQ(std::string(e.what()), expected.second);
        }
    }
    EXPECT_EQ(helper.accepted, 0);
}

// Replies that are no FormatResult, and transports that fail, each as what they are.
TEST(FormatHelperClient, BadRepliesAndBrokenTransports) {
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("enabled");
    auto client = f.client({5s, 5s, 300ms});
    // Each call sets up a fresh one-shot helper on the same path and turns the outcome into text,
    // so one comparison covers both the exception type and its code. Binding a Unix socket fails
    // while the path exists, so the file is removed on each way out.
    auto formatError = [&](const std::optional<std::string>& reply, bool silent) -> std::string {
        ScriptedHelper helper(f.socketPath, reply, silent);
        try {
            client.format("sdb", FilesystemArg::fat32, "DJSET1", 0);
        } catch (const FormatHelperError& e) {
            fs::remove(f.socketPath);
            // Compared as text, so the order of the keys and the absence of spaces count as well.
            // This is checked for the replies that give a FormatHelperError; the transport
            // failures below skip it.
            EXPECT_EQ(
                helper.request,
                R"({"op":"format","bsdName":"sdb","filesystem":"fat32","volumeName":"DJSET1","clusterSizeBytes":0})");
            return "code " + std::to_string(e.code());
        } catch (const HelperTransportError& e) {
            fs::remove(f.socketPath);
            return "transport " + std::to_string(static_cast<int>(e.kind()));
        }
        fs::remove(f.socketPath);
        return "returned";
    };
    EXPECT_EQ(formatError(std::string(), false), "code 4"); // zero-byte reply: the helper could not encode
    EXPECT_EQ(formatError(std::string("{}"), false), "code 4");
    EXPECT_EQ(formatError(std::string("not json"), false), "code 4");
    // No reply at all differs from the empty reply above: there a message of zero bytes arrived
    // and could not be decoded, here the connection ended before a message came.
    EXPECT_EQ(formatError(std::nullopt, false),
              "transport " + std::to_string(static_cast<int>(HelperTransportError::Kind::closed)));
    EXPECT_EQ(formatError(std::nullopt, true),
              "transport " + std::to_string(static_cast<int>(HelperTransportError::Kind::timedOut)));
    try {
        client.format("sdb", FilesystemArg::fat32, "DJSET1", 0);
        ADD_FAILURE() << "format reached a helper that is not there";
    } catch (const HelperTransportError& e) {
        EXPECT_EQ(e.kind(), HelperTransportError::Kind::connectFailed);
    }
}

// A stop request ends the wait for a helper that is still working, long before the reply's
// time limit.
TEST(FormatHelperClient, StopEndsTheWaitForTheReply) {
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("enabled");
    // With ten minutes for the reply, the stop request is what can end the wait within the 5s
    // checked below.
    auto client = f.client({5s, 5s, 10min});
    // The silent helper reads the request and then holds the connection until the client closes
    // it, so its thread can finish only once the client has really let go.
    ScriptedHelper helper(f.socketPath, std::nullopt, true);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        client.format("sdb", FilesystemArg::exfat, "DJSET1", 0, stop.get_token());
        ADD_FAILURE() << "format returned";
    } catch (const FormatHelperError& e) {
        EXPECT_EQ(e.code(), 5);
    }
    // Joined before the checks and before stop goes out of scope, as the thread uses it by
    // reference, and destroying a thread that is still joinable ends the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Shows that the connection had been made, so the stop cut short a wait for the reply and not
    // an attempt that never got that far.
    EXPECT_EQ(helper.accepted, 1);
    EXPECT_EQ(f.linesAbout("format() stopped waiting").size(), 1u);
}

// Only a helper whose socket belongs to root is handed a disk.
TEST(FormatHelperClient, RefusesAHelperThatIsNotRoot) {
    if (auto why = VelmoraTest::unprivilegedUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, so that the unprivileged helper is another user";
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("enabled");
    VelmoraTest::UnprivilegedDir place;
    const fs::path socketPath = place / "helper.sock";
    // The impostor listens itself, so the kernel records its credentials on the socket.
    std::thread impostor([&] {
        VelmoraTest::runUnprivileged([&] {
            KestruneSupport::UniqueFd l;
            try {
                l = VelmoraTest::listenOnSocket(socketPath);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            KestruneSupport::UniqueFd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char byte;
            // recv gives 0 when the client closes without sending, so the impostor ends by itself
            // after being refused and the join at the end does not hang.
            return std::string(::recv(c.get(), &byte, 1, 0) > 0 ? "request sent" : "no request");
        });
    });
    // The impostor binds in its own time, so the test polls every 5ms for the socket file. The 10s
    // limit keeps it from waiting forever if the impostor could not listen.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !fs::exists(socketPath) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    // Built by hand because f.client() would use the fixture's own socket path and not the
    // impostor's.
    FormatHelperClient client({*f.registrar, f.defaults, f.log, socketPath, f.helper});
    try {
        client.format("sdb", FilesystemArg::exfat, "Velmora", 0);
        ADD_FAILURE() << "format talked to a helper that is not root";
    } catch (const FormatHelperError& e) {
        EXPECT_EQ(e.code(), 3);
    }
    impostor.join();
}

// Through the real helper library: a refusal there is a reply, not an exception.
TEST(FormatHelperClient, HelperRefusalReturnsNormally) {
    if (auto why = VelmoraTest::testProgramUnusable(); !why.empty())
        GTEST_SKIP() << why;
    ClientFixture f;
    REQUIRE_BUS(f);
    f.setState("enabled");
    VelmoraTest::HelperHarness h;
    // Starts as an ordinary USB stick and loses its USB speed and bus name, so the disk differs
    // from an accepted kind in how it is attached.
    VelmoraTest::FakeDisk sata = VelmoraTest::HelperHarness::usbStick("sda", 0);
    sata.usbSpeed.reset();
    sata.udev["ID_BUS"] = "ata";
    h.tree.addDisk(sata);
    FormatHelperClient client({*f.registrar, f.defaults, f.log, h.socketPath, f.helper});
    const FormatResult r = client.format("sda", FilesystemArg::exfat, "Velmora", 0);
    // The helper's own "no" arrives as a decoded result with success false and a reason.
    // Exceptions are kept for the cases where the client refuses or gets no usable reply.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "sda is not on the USB bus.");
    EXPECT_EQ(
        f.linesAbout("format() reply"),
        std::vector<std::string>{"[HELPER] format() reply | error=sda is not on the USB bus. success=false"});
}

TEST(FormatHelperClient, RefreshIfBinaryChangedOnFirstAndLaterLaunches) {
    ClientFixture f;
    REQUIRE_BUS(f);
    auto client = f.client();
    const std::string hash = KestruneSupport::sha256HexOfFile(f.helper);

    // First launch, helper not registered yet.
    client.refreshIfBinaryChanged();
    // Nothing is stored yet, so the previous hash reads <unset>. The log shows the first 16 of the
    // 64 hex digits, while the full hash is stored, and that happens even though the refresh
    // itself is deferred.
    EXPECT_EQ(
        f.linesAbout("refreshIfBinaryChanged"),
        (std::vector<std::string>{
            "[HELPER] refreshIfBinaryChanged: helper binary hash changed \u2014 refreshing | currentSHA=" +
                hash.substr(0, 16) + " previousSHA=<unset>",
            "[HELPER] refreshIfBinaryChanged: not yet registered, deferring to first-launch flow"}));
    EXPECT_EQ(f.defaults.string(FormatHelperClient::lastHashKey), hash);

    // Second launch: nothing changed.
    const std::size_t before = f.lines().size();
    client.refreshIfBinaryChanged();
    const auto after = f.lines();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
              std::vector<std::string>{"[HELPER] refreshIfBinaryChanged: hash unchanged, skipping refresh"});

    // An update while enabled is logged and stored; the program re-registers nothing.
    f.setState("enabled");
    // Opening the stream empties the file first, so the new text replaces the old and the hash
    // changes.
    std::ofstream(f.helper) << "helper build 2";
    client.refreshIfBinaryChanged();
    EXPECT_EQ(f.linesAbout("refreshIfBinaryChanged").back(),
              "[HELPER] refreshIfBinaryChanged: installed helper changed, status=enabled");
    EXPECT_EQ(f.defaults.string(FormatHelperClient::lastHashKey), KestruneSupport::sha256HexOfFile(f.helper));
    // Nothing has emptied the list since the test began, so this covers all three launches: none
    // of them reloaded, enabled or started anything.
    EXPECT_TRUE(f.systemd.takeCalls().empty());

    // An unreadable helper leaves everything as it was.
    const auto stored = f.defaults.string(FormatHelperClient::lastHashKey);
    // With the file gone there is no hash to compare. The stored one, of build 2, has to survive,
    // or the next readable launch would be taken for a first one.
    fs::remove(f.helper);
    client.refreshIfBinaryChanged();
    EXPECT_EQ(f.linesAbout("refreshIfBinaryChanged").back(),
              "[HELPER] refreshIfBinaryChanged: could not read helper binary, skipping | expectedPath=" +
                  f.helper.string());
    EXPECT_EQ(f.defaults.string(FormatHelperClient::lastHashKey), stored);
}
