#include <gtest/gtest.h>

#include <string>

#include "KestruneSupport/AppIdentity.h"
#include "tests/support/TempDir.h"

// Help and the version are asked for on a console, often with no display at all.
TEST(CommandLine, HelpAndVersionNeedNoDisplay) {
    struct Case {
        const char* arguments;
        std::string expected;
    };
    const Case cases[] = {
        {"--version", KestruneCore::kAppVersion},
        {"-v", KestruneCore::kAppVersion},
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
