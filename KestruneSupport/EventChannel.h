#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace KestruneSupport {

// A multi-producer, single-consumer stream of events with an end. Producers `send`
// until the channel is finished; the consumer calls `next` until it returns nullopt.
// A consumer that stops early calls `cancel`, which producers observe through
// `isCancelled()` or through the stop_token from `stopToken()`. A consumer that wants the
// producer to stop but still wants what it sends until then (a final summary, say) calls
// `requestStop` instead: producers see `stopRequested()` and the stream stays open.
template <class T> class EventChannel {
public:
    // Returns false (and drops the value) once the channel is finished or cancelled.
    bool send(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || stopSource_.stop_requested())
                return false;
            queue_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // No more events: `next` drains the queue and then returns nullopt.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    // The consumer is gone: producers should stop, pending events are dropped.
    void cancel() {
        stopRequest_.request_stop();
        stopSource_.request_stop();
        {
            std::lock_guard lock(mutex_);
            queue_.clear();
        }
        ready_.notify_all();
    }

    // Blocks until an event, the end of the stream, cancellation, or `waiterStop` firing.
    std::optional<T> next(std::stop_token waiterStop = {}) {
        std::unique_lock lock(mutex_);
        std::stop_callback wake(waiterStop, [this] { ready_.notify_all(); });
        ready_.wait(lock, [&] {
            return !queue_.empty() || finished_ || stopSource_.stop_requested() ||
                   waiterStop.stop_requested();
        });
        if (queue_.empty() || stopSource_.stop_requested())
            return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // Non-blocking variant.
    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        return value;
    }

    // Asks producers to stop at their next check; nothing is dropped and `send` keeps working.
    void requestStop() { stopRequest_.request_stop(); }
    // True after requestStop() or cancel().
    bool stopRequested() const { return stopRequest_.stop_requested(); }
    // Fires on requestStop() and on cancel(), for a producer inside a call that takes a stop_token.
    std::stop_token stopRequestToken() const { return stopRequest_.get_token(); }

    bool isCancelled() const { return stopSource_.stop_requested(); }
    std::stop_token stopToken() const { return stopSource_.get_token(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool finished_ = false;
    std::stop_source stopRequest_;
    std::stop_source stopSource_;
};

} // namespace KestruneSupport
