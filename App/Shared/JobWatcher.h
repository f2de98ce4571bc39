#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QObject>

#include "KestruneSupport/EventChannel.h"

// The window's one way to follow a core job: drains the job's EventChannel on a thread of its own
// and hands what it sends to the GUI thread in batches, in order.
//
// - `onEvents` runs on the GUI thread with everything sent since the last batch; a slow window
//   gets fewer, larger batches, never a backlog of queued calls.
// - `onEnd` runs once on the GUI thread after the last batch, when the job finished the stream
//   (or cancelled it itself).
// - `cancel()` (and the destructor) cancels the channel, so the job stops at its next check, and
//   no callback runs after it returns. The draining thread only ever waits on the channel, which
//   the cancel wakes; it is never joined, so a job stuck in a read cannot hold the window.
//
// Create, use and destroy a watcher on the GUI thread.
template <class T> class JobWatcher {
public:
    using Channel = KestruneCore::EventChannel<T>;
    using OnEvents = std::function<void(std::vector<T>)>;
    using OnEnd = std::function<void()>;

    JobWatcher(std::shared_ptr<Channel> channel, OnEvents onEvents, OnEnd onEnd = {})
        : channel_(std::move(channel)), state_(std::make_shared<State>()) {
        state_->receiver = std::make_unique<QObject>();
        state_->onEvents = std::move(onEvents);
        state_->onEnd = std::move(onEnd);
        std::thread(&JobWatcher::drain, channel_, state_, stop_.get_token()).detach();
    }
    ~JobWatcher() { cancel(); }
    JobWatcher(const JobWatcher&) = delete;
    JobWatcher& operator=(const JobWatcher&) = delete;

    // Stops the job and the deliveries; pending events are dropped.
    void cancel() {
        if (!state_->receiver)
            return;
        channel_->cancel();
        stop_.request_stop();
        std::lock_guard lock(state_->mutex);
        state_->pending.clear();
        // Later, as cancel() may run inside a delivery; its queued deliveries go with it.
        state_->receiver.release()->deleteLater();
    }
    // Asks the job to stop but keeps delivering what it still sends, its end included.
    void requestStop() { channel_->requestStop(); }
    // False once the end was delivered or the watcher was cancelled.
    bool running() const { return state_->receiver && !state_->endDelivered; }

private:
    struct State {
        std::mutex mutex; // guards pending, ended, scheduled and the receiver pointer
        std::vector<T> pending;
        bool ended = false;
        bool scheduled = false;
        std::unique_ptr<QObject> receiver; // lives on the GUI thread; null once cancelled
        // GUI thread only:
        OnEvents onEvents;
        OnEnd onEnd;
        bool endDelivered = false;
    };

    // On the draining thread. `schedule` posts one delivery at a time while the watcher lives.
    static void drain(std::shared_ptr<Channel> channel, std::shared_ptr<State> state, std::stop_token stop) {
        auto schedule = [&state] {
            if (state->scheduled || !state->receiver)
                return;
            state->scheduled = true;
            QMetaObject::invokeMethod(
                state->receiver.get(), [state] { deliver(*state); }, Qt::QueuedConnection);
        };
        while (auto event = channel->next(stop)) {
            std::lock_guard lock(state->mutex);
            state->pending.push_back(std::move(*event));
            while (auto more = channel->tryNext())
                state->pending.push_back(std::move(*more));
            schedule();
        }
        std::lock_guard lock(state->mutex);
        state->ended = true;
        schedule();
    }

    // On the GUI thread.
    static void deliver(State& state) {
        std::vector<T> batch;
        bool ended = false;
        {
            std::lock_guard lock(state.mutex);
            if (!state.receiver)
                return; // cancelled while this delivery was queued
            batch.swap(state.pending);
            ended = state.ended;
            state.scheduled = false;
        }
        if (!batch.empty() && state.onEvents)
            state.onEvents(std::move(batch));
        // The callback may have cancelled the watcher.
        if (ended && state.receiver && !state.endDelivered) {
            state.endDelivered = true;
            if (state.onEnd)
                state.onEnd();
        }
    }

    std::shared_ptr<Channel> channel_;
    std::shared_ptr<State> state_;
    std::stop_source stop_;
};
