#include "KestruneCore/Services/Renaming/RenameBatch.h"

#include "KestruneCore/Services/Renaming/RenameErrorDetail.h"

namespace KestruneCore {

namespace {

void logOutcome(KestruneSupport::DebugLog& log, const RenameBatchEvent& done) {
    KestruneSupport::DebugLog::Fields fields{{"old", done.plan.oldURL.filename().string()},
                                             {"new", done.plan.newURL.filename().string()}};
    if (done.outcome) {
        if (done.outcome->receiptNotRecorded)
            fields["undo"] = "unavailable: " + *done.outcome->receiptNotRecorded;
        log.log("rename", "OK", fields);
        return;
    }
    try {
        std::rethrow_exception(done.error);
    } catch (const std::exception& error) {
        fields["reason"] = renameErrorDetail(error);
    } catch (...) {
        fields["reason"] = "unknown exception";
    }
    log.log("rename", "FAILED", fields);
}

void run(RenameBatchChannel& events, RenameExecutor& executor, KestruneSupport::DebugLog& log,
         const std::vector<RenamePlan>& plans) {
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
        logOutcome(log, done);
        events.send(std::move(done));
    }
}

} // namespace

std::unique_ptr<RenameBatch> RenameBatch::start(RenameExecutor& executor, KestruneSupport::DebugLog& log,
                                                std::vector<RenamePlan> plans) {
    std::unique_ptr<RenameBatch> batch(new RenameBatch);
    batch->worker_ = std::thread([events = batch->events_, &executor, &log, plans = std::move(plans)] {
        // Finished on every way out.
        struct Finish {
            RenameBatchChannel& events;
            ~Finish() { events.finish(); }
        } finish{*events};
        run(*events, executor, log, plans);
    });
    return batch;
}

RenameBatch::~RenameBatch() {
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

} // namespace KestruneCore
