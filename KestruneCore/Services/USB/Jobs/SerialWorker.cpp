/*
 * Runs posted jobs one after another on a single thread, which sleeps while the mutex-guarded
 * queue is empty.
 */
#include "KestruneCore/Services/USB/Jobs/SerialWorker.h"

namespace KestruneCore {

SerialWorker::SerialWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}

SerialWorker::~SerialWorker() {
    thread_.request_stop();
    ready_.notify_all();
    thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void SerialWorker::run(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // The second test lets a stop win even when jobs are still queued.
            if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); }) || stop.stop_requested())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs without the lock, so `post` need not wait for a job.
        job();
    }
}

} // namespace KestruneCore
