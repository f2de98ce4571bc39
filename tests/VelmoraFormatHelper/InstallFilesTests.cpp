// The systemd units and the polkit policy that `make install` puts in place.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using VelmoraTest::captureCommand;
using VelmoraTest::shellQuote;

namespace {

const fs::path kUnits = VELMORA_HELPER_UNITS_DIR;
constexpr const char* kID = "org.velmora.Velmora.FormatHelper";

// A file that cannot be opened gives an empty string, not an error. A missing unit therefore fails
// the searches for required lines, while the searches for absent options would hold on it.
std::string slurp(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(InstallFiles, UnitsSayWhatTheHelperNeeds) {
    const std::string socket = slurp(kUnits / (std::string(kID) + ".socket"));
    // The newline inside each searched text pins the end of the line: "SocketMode=0666\n" does not
    // match a longer value that merely begins with 0666.
    EXPECT_NE(socket.find("ListenStream=/run/org.velmora.Velmora.FormatHelper.sock\n"), std::string::npos);
    EXPECT_NE(socket.find("SocketUser=root\n"), std::string::npos);
    EXPECT_NE(socket.find("SocketMode=0666\n"), std::string::npos);
    EXPECT_NE(socket.find("Accept=no\n"), std::string::npos);
    const std::string service = slurp(kUnits / (std::string(kID) + ".service"));
    // The search starts at /libexec, so any install prefix may come before it, and the newline
    // rules out arguments after the program's path.
    EXPECT_NE(service.find("/libexec/velmora/velmora-format-helper\n"), std::string::npos) << service;
    EXPECT_NE(service.find("User=root\n"), std::string::npos);
    // A private mount namespace would leave the desktop's mounts of the stick in place.
    for (const char* option :
         {"PrivateMounts", "ProtectSystem", "PrivateDevices", "PrivateTmp", "ProtectHome"})
        EXPECT_EQ(service.find(option), std::string::npos) << option;
}

TEST(InstallFiles, UnitsPassSystemdAnalyze) {
    if (VelmoraTest::runCommand("command -v systemd-analyze >/dev/null") != 0)
        GTEST_SKIP() << "systemd-analyze is missing (package systemd)";
    // The service names the installed daemon; for the check it names the one just built.
    VelmoraTest::TempDir dir;
    // The copies keep their names because systemd pairs a socket with the service of the same base
    // name.
    const std::string socketName = std::string(kID) + ".socket";
    const std::string serviceName = std::string(kID) + ".service";
    fs::copy_file(kUnits / socketName, dir / socketName);
    std::string service = slurp(kUnits / serviceName);
    const auto at = service.find("ExecStart=");
    // The length stops just before the newline, so the next setting stays on its own line. Without
    // an ExecStart line, `at` is npos, replace throws std::out_of_range and the test fails.
    service.replace(at, service.find('\n', at) - at, std::string("ExecStart=") + VELMORA_HELPER_DAEMON);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // systemd-analyze reads it.
    std::ofstream(dir / serviceName) << service;

    int status = 0;
    const std::string out =
        captureCommand("cd " + shellQuote(dir.path().string()) +
                           " && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no " + socketName +
                           " " + serviceName + " 2>&1",
                       &status);
    // Both a failing status and one of these texts are needed to skip. A failure with another
    // message goes on to the checks below and is reported.
    if (status != 0 && (out.find("Failed to initialize manager") != std::string::npos ||
                        out.find("Failed to set up manager") != std::string::npos ||
                        out.find("Operation not permitted") != std::string::npos))
        GTEST_SKIP() << "systemd-analyze cannot run its test manager here: " << out;
    EXPECT_EQ(status, 0) << out;
    // Only complaints about our own two files matter; the host's other units are not ours.
    EXPECT_EQ(out.find(kID), std::string::npos) << out;
}

TEST(InstallFiles, PolicyDeclaresTheActionWithAdministratorAuthentication) {
    if (VelmoraTest::runCommand("command -v xmllint >/dev/null") != 0)
        GTEST_SKIP() << "xmllint is missing (package libxml2-utils)";
    const fs::path policy = kUnits / (std::string(kID) + ".policy");
    int status = 0;
    const std::string lint =
        captureCommand("xmllint --noout " + shellQuote(policy.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lint;
    // XPath's string() of an empty node set is empty text, so a renamed action or a missing
    // allow_active fails the comparison below.
    const std::string active = captureCommand(
        "xmllint --xpath "
        "'string(//action[@id=\"org.velmora.Velmora.FormatHelper.format\"]/defaults/allow_active)' " +
        shellQuote(policy.string()));
    // Compares only the first line of output. With no newline, find returns npos and substr keeps
    // the whole text.
    EXPECT_EQ(active.substr(0, active.find('\n')), "auth_admin_keep");
}
