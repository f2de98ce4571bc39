#pragma once

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

class QThreadPool;

// The pool one-shot reads run on. It is never waited for: Quit does not wait for a worker stuck in
// a read on a hung mount; the process ends around it.
QThreadPool& offThreadPool();
// Gives the pool one more thread in place of one held by an abandoned read.
void abandonStalledWorker();

// Runs `work` (a read: the store, a file's tags, a folder listing) on the off-thread pool and hands
// its result to `apply` on `owner`'s thread. When the owner is gone by then, the result is dropped;
// the work itself runs to its end. `work` must not throw: failures are part of its value. The
// future is for whoever must wait for the work before a resource it uses goes away.
template <class Work, class Apply> auto runOffThread(QObject* owner, Work work, Apply apply) {
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, apply = std::move(apply)]() mutable {
                         watcher->deleteLater();
                         apply(watcher->result());
                     });
    QFuture<Result> future = QtConcurrent::run(&offThreadPool(), std::move(work));
    watcher->setFuture(future);
    return future;
}

// As above for a read that may hang (a stalled mount): when `work` has not returned within
// `stallLimit`, it is abandoned: `stalled` runs on the owner's thread instead of `apply`, whatever
// the work returns later is dropped, and the pool makes up for the thread it holds.
template <class Work, class Apply>
auto runOffThread(QObject* owner, Work work, Apply apply, std::chrono::milliseconds stallLimit,
                  std::function<void()> stalled) {
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, apply = std::move(apply)]() mutable {
                         watcher->deleteLater();
                         apply(watcher->result());
                     });
    QTimer::singleShot(stallLimit, watcher, [watcher, stalled = std::move(stalled)] {
        if (watcher->isFinished())
            return;
        watcher->disconnect();
        watcher->deleteLater();
        abandonStalledWorker();
        if (stalled)
            stalled();
    });
    QFuture<Result> future = QtConcurrent::run(&offThreadPool(), std::move(work));
    watcher->setFuture(future);
    return future;
}
