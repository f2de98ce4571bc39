#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include "App/Shared/OffThread.h"
#include "tests/App/AppTestSupport.h"

using namespace VelmoraTest;
using namespace std::chrono_literals;

TEST(OffThread, HandsTheResultToTheOwnerOnItsThreadAndDropsItWhenTheOwnerIsGone) {
    ensureQtApplication();
    QObject owner;
    QThread* workThread = nullptr;
    QThread* applyThread = nullptr;
    int applied = 0;
    runOffThread(
        &owner,
        [&workThread] {
            workThread = QThread::currentThread();
            return 42;
        },
        [&](int value) {
            applyThread = QThread::currentThread();
            applied = value;
        });
    ASSERT_TRUE(processEventsUntil([&] { return applied != 0; }));
    EXPECT_EQ(applied, 42);
    EXPECT_EQ(applyThread, owner.thread());
    EXPECT_NE(workThread, owner.thread());

    bool lateApply = false;
    std::promise<void> release;
    auto gone = std::make_unique<QObject>();
    runOffThread(
        gone.get(),
        [wait = release.get_future().share()] {
            wait.wait();
            return 1;
        },
        [&](int) { lateApply = true; });
    gone.reset();
    release.set_value();
    offThreadPool().waitForDone();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(lateApply);
}

// Reads stuck on a hung mount are given up after the stall limit, and the reads after them still
// run although every worker the pool had is held.
TEST(OffThread, AStalledReadIsAbandonedAndTheReadsAfterItStillRun) {
    ensureQtApplication();
    QObject owner;
    std::promise<void> release;
    auto stuck = release.get_future().share();
    const int workers = offThreadPool().maxThreadCount();
    int stalled = 0, appliedLate = 0;
    for (int i = 0; i < workers; ++i)
        runOffThread(
            &owner,
            [stuck] {
                stuck.wait();
                return 0;
            },
            [&](int) { ++appliedLate; }, 100ms, [&] { ++stalled; });
    ASSERT_TRUE(processEventsUntil([&] { return stalled == workers; }, 5));
    bool quickDone = false;
    runOffThread(
        &owner, [] { return true; }, [&](bool done) { quickDone = done; });
    EXPECT_TRUE(processEventsUntil([&] { return quickDone; }, 5));
    release.set_value();
    offThreadPool().waitForDone();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(appliedLate, 0);
}

// Qt waits for its global pool when the application object goes; a worker stuck in a read there
// kept Quit from ever returning. The child has a second to let the application go, and an alarm
// ends it after three.
TEST(OffThreadDeathTest, QuittingDoesNotWaitForAWorkerStuckInARead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(3);
            ensureQtApplication();
            auto* never = new std::promise<void>;
            runOffThread(
                qApp,
                [stuck = never->get_future().share()] {
                    stuck.wait();
                    return 0;
                },
                [](int) {});
            QThread::msleep(50);
            const auto before = std::chrono::steady_clock::now();
            delete qApp;
            std::_Exit(std::chrono::steady_clock::now() - before < 1s ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
