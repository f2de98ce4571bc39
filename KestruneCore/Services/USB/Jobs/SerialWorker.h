#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace KestruneCore {

// One background thread that runs submitted jobs one at a time, in submission order: a
// measurement service's own executor, so runs on different drives queue behind each other.
// Destroying the worker finishes the running job and drops the queued ones (their futures
// report std::future_error broken_promise).
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs `job` on the worker; its result or exception arrives through the future.
    template <class F> auto submit(F job) -> std::future<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    void post(std::function<void()> job);
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::function<void()>> queue_;
    std::jthread thread_; // last: starts after the queue exists, stops before it goes
};

} // namespace KestruneCore
