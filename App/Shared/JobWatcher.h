#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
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
//   (or cancelled it itself). Right after it the watcher lets go of the job: the channel, both
//   callbacks with what they hold, and the job object when it owns one. The owner keeps the spent
//   watcher or replaces it; it never has to reset it.
// - `cancel()` (and the destructor) cancels the channel, so the job stops at its next check, and
//   no callback runs after it returns. The draining thread only ever waits on the channel, which
//   the cancel wakes; it is never joined, so a job stuck in a read cannot hold the window. An owned
//   job goes with the cancel: its own destructor says whether it waits for the item in hand.
//
// Create, use and destroy a watcher on the GUI thread; destroying or cancelling it from inside one
// of its own callbacks is allowed.
//
// `Job`, when given, is a core job object the watcher owns: one with `channel()`, reached through
// `job()` while the watcher holds it.
template <class T, class Job = void> class JobWatcher {
public:
    using Channel = KestruneSupport::EventChannel<T>;
    using OnEvents = std::function<void(std::vector<T>)>;
    using OnEnd = std::function<void()>;

    JobWatcher(std::shared_ptr<Channel> channel, OnEvents onEvents,
               OnEnd onEnd = {}) requires std::is_void_v<Job> : state_(std::make_shared<State>()) {
        start(std::move(channel), {}, std::move(onEvents), std::move(onEnd));
    }
    template <class J = Job>
    requires(!std::is_void_v<J>) JobWatcher(std::unique_ptr<J> job, OnEvents onEvents, OnEnd onEnd = {})
        : state_(std::make_shared<State>()) {
        auto channel = job->channel();
        start(std::move(channel), std::shared_ptr<void>(std::move(job)), std::move(onEvents),
              std::move(onEnd));
    }
    ~JobWatcher() { cancel(); }
    JobWatcher(const JobWatcher&) = delete;
    JobWatcher& operator=(const JobWatcher&) = delete;

    // Stops the job and the deliveries; pending events are dropped.
    void cancel() {
        if (!state_->receiver)
            return;
        state_->channel->cancel();
        stop_.request_stop();
        {
            std::lock_guard lock(state_->mutex);
            state_->pending.clear();
            // Later, as cancel() may run inside a delivery; its queued deliveries go with it.
            state_->receiver.release()->deleteLater();
        }
        // Inside a callback, the delivery lets go once the callback has returned.
        if (!state_->delivering)
            letGo(*state_);
    }
    // Asks the job to stop but keeps delivering what it still sends, its end included.
    void requestStop() {
        if (state_->channel)
            state_->channel->requestStop();
    }
    // False once the end was delivered or the watcher was cancelled.
    bool running() const { return state_->receiver != nullptr; }
    // The owned job; null once let go.
    template <class J = Job>
    requires(!std::is_void_v<J>) J* job() const { return static_cast<J*>(state_->job.get()); }

private:
    struct State {
        std::mutex mutex; // guards pending, ended, scheduled and the receiver pointer
        std::vector<T> pending;
        bool ended = false;
        bool scheduled = false;
        std::unique_ptr<QObject> receiver; // lives on the GUI thread; null once cancelled or ended
        // GUI thread only, all let go after the end:
        std::shared_ptr<Channel> channel;
        std::shared_ptr<void> job;
        OnEvents onEvents;
        OnEnd onEnd;
        bool delivering = false; // inside one of the callbacks
    };

    void start(std::shared_ptr<Channel> channel, std::shared_ptr<void> job, OnEvents onEvents, OnEnd onEnd) {
        state_->receiver = std::make_unique<QObject>();
        state_->channel = std::move(channel);
        state_->job = std::move(job);
        state_->onEvents = std::move(onEvents);
        state_->onEnd = std::move(onEnd);
        std::thread(&JobWatcher::drain, state_->channel, state_, stop_.get_token()).detach();
    }

    // On the draining thread. `schedule` posts one delivery at a time while the watcher lives.
    static void drain(std::shared_ptr<Channel> channel, std::shared_ptr<State> state, std::stop_token stop) {
        auto schedule = [&state] {
            if (state->scheduled || !state->receiver)
                return;
            state->scheduled = true;
            QMetaObject::invokeMethod(
                state->receiver.get(), [state] { deliver(state); }, Qt::QueuedConnection);
        };
        while (auto event = channel->next(stop)) {
            std::lock_guard lock(state->mutex);
            state->pending.push_back(std::move(*event));
            while (auto more = channel->tryNext())
                state->pending.push_back(std::move(*more));
            schedule();
        }
        // Before the end is posted, so that the end's delivery lets go of the channel's last holder.
        channel.reset();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        schedule();
    }

    // On the GUI thread. Holds the state, as a callback may destroy the watcher.
    static void deliver(const std::shared_ptr<State>& state) {
        std::vector<T> batch;
        bool ended = false;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver)
                return; // cancelled while this delivery was queued
            batch.swap(state->pending);
            ended = state->ended;
            state->scheduled = false;
        }
        state->delivering = true;
        if (!batch.empty() && state->onEvents)
            state->onEvents(std::move(batch));
        // The callback may have cancelled the watcher.
        if (ended && state->receiver) {
            {
                std::lock_guard lock(state->mutex);
                state->receiver.release()->deleteLater();
            }
            if (state->onEnd)
                state->onEnd();
        }
        state->delivering = false;
        if (!state->receiver)
            letGo(*state);
    }

    static void letGo(State& state) {
        state.onEvents = nullptr;
        state.onEnd = nullptr;
        state.channel.reset();
        state.job.reset();
    }

    std::shared_ptr<State> state_;
    std::stop_source stop_;
};
