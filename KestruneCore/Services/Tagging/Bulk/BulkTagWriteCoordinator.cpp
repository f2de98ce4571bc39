#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"

#include <fmt/format.h>

#include "KestruneCore/Services/Tagging/TagErrorText.h"

namespace KestruneCore {

BulkTagWriteJob::~BulkTagWriteJob() {
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

std::unique_ptr<BulkTagWriteJob> BulkTagWriteCoordinator::write(std::vector<BulkTagWriteItem> requests,
                                                                TagFieldPolicySet policy,
                                                                BulkTagWritePrecheck precheck) const {
    std::unique_ptr<BulkTagWriteJob> job(new BulkTagWriteJob());
    job->events_ = std::make_shared<EventChannel<BulkTagWriteProgress>>();
    job->worker_ = std::thread([events = job->events_, &service = service_, &log = debugLog_,
                                requests = std::move(requests), policy, precheck = std::move(precheck)] {
        const int total = static_cast<int>(requests.size());
        log.log("tagging.bulk", "batch_start", {{"total", fmt::format("{}", total)}});
        BulkTagWriteSummary summary{0, 0, 0, total};
        WorkFileSweep sweep;
        for (int i = 0; i < total; ++i) {
            if (events->stopRequested()) {
                summary.cancelled = total - i;
                break;
            }
            const auto& [url, request] = requests[static_cast<std::size_t>(i)];
            try {
                if (precheck) {
                    if (auto refusal = precheck(url)) {
                        ++summary.failed;
                        events->send(BulkTagWriteProgress::failure(url, *refusal));
                        continue;
                    }
                }
                const TagWriteOutcome outcome = service.write(request, url, policy, sweep);
                ++summary.accepted;
                events->send(BulkTagWriteProgress::progress(i + 1, total, url,
                                                            outcome.undoUnavailableReason.value_or("")));
            } catch (const std::exception& e) {
                ++summary.failed;
                log.log("tagging.bulk", "item_failed", {{"path", url.string()}, {"error", e.what()}});
                events->send(BulkTagWriteProgress::failure(url, TagErrorText::describe(e)));
            }
        }
        log.log("tagging.bulk", "batch_complete",
                {{"total", fmt::format("{}", total)},
                 {"accepted", fmt::format("{}", summary.accepted)},
                 {"failed", fmt::format("{}", summary.failed)},
                 {"cancelled", fmt::format("{}", summary.cancelled)}});
        events->send(BulkTagWriteProgress::completed(summary));
        events->finish();
    });
    return job;
}

} // namespace KestruneCore
