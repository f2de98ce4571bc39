#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "App/Shell/SingleInstance.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/TempDir.h"

using namespace VelmoraTest;

// The first launch claims the user's instance; a second one, started meanwhile, hands its folders
// to the first and is told to end; once the first is gone, a new launch is first again.
TEST(SingleInstance, SecondLaunchHandsItsFoldersToTheFirst) {
    ensureQtApplication();
    TempDir runtime;
    const QString dir = QString::fromStdString(runtime.path().string());
    QStringList received;
    int activations = 0;
    {
        SingleInstance first("velmora-test", dir);
        ASSERT_TRUE(first.claimOrHandOver({}));
        QObject::connect(&first, &SingleInstance::activated, [&](const QStringList& folders) {
            received = folders;
            ++activations;
        });

        // The second launch blocks while it hands over, as a process of its own would.
        std::atomic<int> secondResult{-1};
        std::thread second([&] {
            SingleInstance other("velmora-test", dir);
            secondResult = other.claimOrHandOver({"/music/a", "/music/b \u00e9"}) ? 1 : 0;
        });
        ASSERT_TRUE(processEventsUntil([&] { return secondResult >= 0 && activations == 1; }));
        second.join();
        EXPECT_EQ(secondResult, 0);
        EXPECT_EQ(received, (QStringList{"/music/a", "/music/b \u00e9"}));
    }
    SingleInstance again("velmora-test", dir);
    EXPECT_TRUE(again.claimOrHandOver({}));
}
