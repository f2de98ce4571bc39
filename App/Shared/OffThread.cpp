#include "App/Shared/OffThread.h"

#include <algorithm>

#include <QThread>
#include <QThreadPool>

QThreadPool& offThreadPool() {
    // Never destroyed, so never waited for at exit (Qt waits for its global pool when the
    // application object goes).
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        return p;
    }();
    return *pool;
}

void abandonStalledWorker() {
    // Without a reservation, this raises the pool's thread count by one for good: the thread is
    // stuck, and a queue of reads waiting behind it is what made the window hang.
    offThreadPool().releaseThread();
}
