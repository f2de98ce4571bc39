#pragma once

#include <type_traits>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

// Runs `work` on the shared thread pool and hands its result to `apply` on `owner`'s thread. When
// the owner is gone by then, the result is dropped; the work itself always runs to its end. Work
// that can fail returns its failure as part of the value.
template <class Work, class Apply> void runOffThread(QObject* owner, Work work, Apply apply) {
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcherBase::finished, owner,
                     [watcher, apply = std::move(apply)]() mutable {
                         watcher->deleteLater();
                         apply(watcher->result());
                     });
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}
