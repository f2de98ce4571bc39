#include "KestruneCore/Services/Renaming/RenameBatch.h"

namespace KestruneCore {

namespace {

void run(RenameBatchChannel& events, RenameExecutor& executor, const std::vector<RenamePlan>& plans) {
    for (const RenamePlan& plan : plans) {
        if (events.stopRequested())
            break;
        events.send({RenameBatchEvent::Kind::starting, plan, std::nullopt, nullptr});
        RenameBatchEvent done{RenameBatchEvent::Kind::finished, plan, std::nullopt, nullptr};
        try {
            done.outcome = executor.execute(plan);
        } catch (...) {
            done.error = std::current_exception();
        }
        events.send(std::move(done));
    }
}

} // namespace

std::unique_ptr<RenameBatch> RenameBatch::start(RenameExecutor& executor, std::vector<RenamePlan> plans) {
    std::unique_ptr<RenameBatch> batch(new RenameBatch);
    batch->worker_ = std::thread([events = batch->events_, &executor, plans = std::move(plans)] {
        // Finished on every way out.
        struct Finish {
            RenameBatchChannel& events;
            ~Finish() { events.finish(); }
        } finish{*events};
        run(*events, executor, plans);
    });
    return batch;
}

RenameBatch::~RenameBatch() {
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

} // namespace KestruneCore
