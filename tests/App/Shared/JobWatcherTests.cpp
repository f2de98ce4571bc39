#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "App/Shared/JobWatcher.h"
#include "tests/App/AppTestSupport.h"

using namespace VelmoraTest;
using Channel = KestruneSupport::EventChannel<int>;

namespace {

struct Seen {
    std::vector<int> events;
    int batches = 0;
    int ends = 0;
    bool offGuiThread = false;
};

std::unique_ptr<JobWatcher<int>> watch(const std::shared_ptr<Channel>& channel, Seen& seen) {
    auto onGui = [&seen] {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            seen.offGuiThread = true;
    };
    return std::make_unique<JobWatcher<int>>(
        channel,
        [&seen, onGui](std::vector<int> batch) {
            onGui();
            ++seen.batches;
            seen.events.insert(seen.events.end(), batch.begin(), batch.end());
        },
        [&seen, onGui] {
            onGui();
            ++seen.ends;
        });
}

} // namespace

TEST(JobWatcher, DeliversEveryEventInOrderThenTheEndOnceOnTheGuiThread) {
    ensureQtApplication();
    auto channel = std::make_shared<Channel>();
    Seen seen;
    auto watcher = watch(channel, seen);
    std::thread producer([channel] {
        for (int i = 0; i < 5000; ++i)
            channel->send(i);
        channel->finish();
    });
    producer.join();
    ASSERT_TRUE(processEventsUntil([&] { return seen.ends > 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.events.size(), 5000u);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(seen.events[i], i);
    EXPECT_EQ(seen.ends, 1);
    EXPECT_FALSE(seen.offGuiThread);
    EXPECT_FALSE(watcher->running());
    // Everything was sent before the window looked: it arrives in far fewer calls than events.
    EXPECT_LT(seen.batches, 5000);
}

// The owner going away stops the job and the deliveries, and does not wait for a producer that is
// stuck (in a read on a hung mount, say).
TEST(JobWatcher, CancellingStopsTheJobWithoutWaitingForAStuckProducer) {
    ensureQtApplication();
    auto channel = std::make_shared<Channel>();
    Seen seen;
    auto watcher = watch(channel, seen);
    std::promise<void> unstick;
    std::atomic<bool> sendAfterCancel{true};
    std::thread producer([channel, stuck = unstick.get_future(), &sendAfterCancel]() mutable {
        channel->send(1);
        stuck.wait();
        sendAfterCancel = channel->send(2);
        channel->finish();
    });
    ASSERT_TRUE(processEventsUntil([&] { return !seen.events.empty(); }));
    const auto before = std::chrono::steady_clock::now();
    watcher.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    EXPECT_TRUE(channel->isCancelled());
    unstick.set_value();
    producer.join();
    EXPECT_FALSE(sendAfterCancel);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(seen.events, std::vector<int>{1});
    EXPECT_EQ(seen.ends, 0);
}

TEST(JobWatcher, ACancelFromInsideADeliveryEndsTheDeliveries) {
    ensureQtApplication();
    auto channel = std::make_shared<Channel>();
    std::unique_ptr<JobWatcher<int>> watcher;
    int batches = 0, ends = 0;
    watcher = std::make_unique<JobWatcher<int>>(
        channel,
        [&](std::vector<int>) {
            ++batches;
            watcher->cancel();
        },
        [&] { ++ends; });
    channel->send(1);
    ASSERT_TRUE(processEventsUntil([&] { return batches > 0; }));
    channel->send(2); // refused: the watcher cancelled the channel
    channel->finish();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(batches, 1);
    EXPECT_EQ(ends, 0);
    EXPECT_FALSE(watcher->running());
}

// A stop request keeps the stream open: the job's closing summary still reaches the window.
TEST(JobWatcher, AStopRequestStillDeliversWhatTheJobSendsBeforeItsEnd) {
    ensureQtApplication();
    auto channel = std::make_shared<Channel>();
    Seen seen;
    auto watcher = watch(channel, seen);
    std::thread producer([channel] {
        int i = 0;
        while (!channel->stopRequested())
            channel->send(i++ % 10), std::this_thread::sleep_for(std::chrono::milliseconds(1));
        channel->send(-1); // the summary
        channel->finish();
    });
    ASSERT_TRUE(processEventsUntil([&] { return !seen.events.empty(); }));
    watcher->requestStop();
    ASSERT_TRUE(processEventsUntil([&] { return seen.ends == 1; }));
    producer.join();
    EXPECT_EQ(seen.events.back(), -1);
}

namespace {

// A job object as the core hands them out: its channel, and a thread of its own joined when it goes.
struct CountedJob {
    explicit CountedJob(int& alive) : alive(alive) { ++alive; }
    ~CountedJob() {
        if (worker.joinable())
            worker.join();
        --alive;
    }
    const std::shared_ptr<Channel>& channel() const { return events; }

    int& alive;
    std::shared_ptr<Channel> events = std::make_shared<Channel>();
    std::thread worker;
};

} // namespace

// Once the end is delivered the watcher holds nothing of the job: not its channel, not what its
// callbacks captured, not the job object it owned; the owner need not reset it. A cancel lets go of
// an owned job at once.
TEST(JobWatcher, LetsGoOfAFinishedJobItself) {
    ensureQtApplication();
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "finished");
        int alive = 0;
        auto job = std::make_unique<CountedJob>(alive);
        const std::weak_ptr<Channel> channel = job->channel();
        auto captured = std::make_shared<int>(0);
        std::promise<void> release;
        job->worker = std::thread([events = job->channel(), go = release.get_future()] {
            events->send(1);
            go.wait();
            events->send(2);
            events->finish();
        });
        int ends = 0;
        std::vector<int> seen;
        JobWatcher<int, CountedJob> watcher(
            std::move(job),
            [captured, &seen](std::vector<int> batch) {
                seen.insert(seen.end(), batch.begin(), batch.end());
            },
            [captured, &ends] { ++ends; });
        ASSERT_TRUE(processEventsUntil([&] { return !seen.empty(); }));
        EXPECT_NE(watcher.job(), nullptr);
        EXPECT_GT(captured.use_count(), 1);
        if (cancelled) {
            release.set_value(); // the job's thread ends, so the owned job can be joined
            watcher.cancel();
        } else {
            release.set_value();
            ASSERT_TRUE(processEventsUntil([&] { return ends == 1; }));
            EXPECT_EQ(seen, (std::vector<int>{1, 2}));
        }
        EXPECT_FALSE(watcher.running());
        EXPECT_EQ(watcher.job(), nullptr);
        EXPECT_EQ(alive, 0);
        // After a cancel the draining thread, which the cancel woke, lets go of its copy of the channel.
        if (cancelled) {
            ASSERT_TRUE(processEventsUntil([&] { return channel.expired(); }));
        }
        EXPECT_TRUE(channel.expired());
        EXPECT_EQ(captured.use_count(), 1);
    }
}

// An owner may drop a watcher from inside its own end, the usual place to start what comes next.
TEST(JobWatcher, MayBeDestroyedInsideItsOwnEnd) {
    ensureQtApplication();
    auto channel = std::make_shared<Channel>();
    std::unique_ptr<JobWatcher<int>> watcher;
    int ends = 0;
    watcher = std::make_unique<JobWatcher<int>>(
        channel, [](std::vector<int>) {},
        [&] {
            ++ends;
            watcher.reset();
        });
    channel->send(1);
    channel->finish();
    ASSERT_TRUE(processEventsUntil([&] { return ends == 1; }));
    EXPECT_EQ(watcher, nullptr);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(channel.use_count(), 1);
}
