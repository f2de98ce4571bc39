#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "KestruneCore/Services/USB/Jobs/DriveCheck.h"

namespace KestruneCore {

// One background thread that runs submitted checks one at a time, in submission order: a
// measurement service's own executor, so runs on different drives queue behind each other.
// Destroying the worker finishes the running check and drops the queued ones (their channels
// finish without an outcome).
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs `check(stop)` on the worker and sends its result or what it threw as the channel's one
    // outcome. `stop` fires on the channel's stop request and on its cancel.
    template <class Result>
    std::shared_ptr<DriveCheckChannel<Result>> start(std::function<Result(std::stop_token)> check) {
        auto run = std::make_shared<Run<Result>>();
        run->check = std::move(check);
        auto channel = run->channel;
        post([run] { (*run)(); });
        return channel;
    }

private:
    // The channel finishes on every way out: the check's end, or the run dropped from the queue.
    template <class Result> struct Run {
        std::shared_ptr<DriveCheckChannel<Result>> channel = std::make_shared<DriveCheckChannel<Result>>();
        std::function<Result(std::stop_token)> check;

        ~Run() { channel->finish(); }
        void operator()() {
            DriveCheckOutcome<Result> outcome;
            try {
                outcome.result = check(channel->stopRequestToken());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            channel->send(std::move(outcome));
        }
    };

    void post(std::function<void()> job);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::jthread thread_; // last: starts after the queue exists, stops before it goes
};

} // namespace KestruneCore
