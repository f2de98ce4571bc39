#include <gtest/gtest.h>

#include <string>

#include "KestruneSupport/AppIdentity.h"
#include "tests/support/TempDir.h"

namespace {

std::string runWithoutDisplay(const std::string& arguments, int* status) {
    return VelmoraTest::captureCommand(std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") +
                                           VELMORA_APP_BINARY + "' " + arguments + " 2>&1",
                                       status);
}

} // namespace

// Help and the version are asked for on a console, often with no display at all.
TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
    struct Case {
        const char* arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"--version", KestruneSupport::kAppVersion},
        {"-v", KestruneSupport::kAppVersion},
        {"--help", "--add-folder"},
        {"-h", "--scan"},
    };
    for (const auto& c : cases) {
        int status = -1;
        const std::string out = VelmoraTest::captureCommand(
            std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '") + VELMORA_APP_BINARY +
                "' " + c.arguments + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << c.arguments << ": " << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << c.arguments << ": " << out;
    }
}

// The version line names the program as its user knows it, and nothing else.
TEST(CommandLine, VersionLineNamesTheProgram) {
    for (const char* arguments : {"--version", "-v"}) {
        int status = -1;
        EXPECT_EQ(runWithoutDisplay(arguments, &status),
                  std::string("Velmora ") + KestruneSupport::kAppVersion + "\n")
            << arguments;
        EXPECT_EQ(status, 0) << arguments;
    }
}

// A wrong argument is a usage error on the console, where there may be no display to reach.
TEST(CommandLine, AWrongArgumentIsAUsageErrorWithoutADisplay) {
    int status = -1;
    const std::string out = runWithoutDisplay("--bogus", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("Unknown option 'bogus'"), std::string::npos) << out;
    EXPECT_NE(out.find("--help"), std::string::npos) << out;
    EXPECT_EQ(out.find("display"), std::string::npos) << out;
}
