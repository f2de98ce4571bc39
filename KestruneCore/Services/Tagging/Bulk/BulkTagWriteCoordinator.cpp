#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "KestruneCore/Services/Tagging/TagErrorText.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

// The file a path names, links resolved, so that two names of one file are seen as one.
fs::path fileKey(const fs::path& url) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(url, ec), ec);
    return ec ? fs::absolute(url).lexically_normal() : key;
}

// Sends each file's outcome in the order of the requests, whichever thread has it first: the
// outcome of item `index` waits until those of every item before it are sent.
class InOrder {
public:
    explicit InOrder(KestruneSupport::EventChannel<BulkTagWriteProgress>& events) : events_(events) {}

    void send(int index, BulkTagWriteProgress event) {
        std::unique_lock lock(mutex_);
        turn_.wait(lock, [&] { return next_ == index; });
        events_.send(std::move(event));
        ++next_;
        turn_.notify_all();
    }

private:
    KestruneSupport::EventChannel<BulkTagWriteProgress>& events_;
    std::mutex mutex_;
    std::condition_variable turn_;
    int next_ = 0;
};

// One file's write, on a thread of its own so that the job can go on to the next file while this
// one is flushed and placed. It sends its own outcome as soon as it has it (in its turn).
class InFlightWrite {
public:
    InFlightWrite(const TagWritingService& service, const BulkTagWriteItem& item, int index, int total,
                  const TagFieldPolicySet& policy, KestruneSupport::WorkFileSweep& sweep, InOrder& outcomes,
                  KestruneSupport::DebugLog& log)
        : key_(fileKey(item.first)) {
        thread_ = std::thread([this, &service, &item, index, total, &policy, &sweep, &outcomes, &log] {
            BulkTagWriteProgress event;
            try {
                const TagWriteOutcome outcome =
                    service.write(item.second, item.first, policy, sweep, [this] { handOff(); });
                event = BulkTagWriteProgress::progress(index + 1, total, item.first,
                                                       outcome.undoUnavailableReason.value_or(""));
                accepted_ = true;
            } catch (const std::exception& e) {
                log.log("tagging.bulk", "item_failed",
                        {{"path", KestruneSupport::storedPathText(item.first)}, {"error", e.what()}});
                event = BulkTagWriteProgress::failure(item.first, TagErrorText::describe(e));
            }
            handOff();
            outcomes.send(index, std::move(event));
        });
    }
    ~InFlightWrite() {
        if (thread_.joinable())
            thread_.join();
    }
    InFlightWrite(const InFlightWrite&) = delete;
    InFlightWrite& operator=(const InFlightWrite&) = delete;

    // Returns once only flushing and placing are left, or the write is over.
    void awaitHandOff() {
        std::unique_lock lock(mutex_);
        handedOff_.wait(lock, [this] { return handedOffFlag_; });
    }
    // Waits for the end of the write (its outcome sent); whether the file was written.
    bool finish() {
        thread_.join();
        return accepted_;
    }

    const fs::path& key() const { return key_; }

private:
    void handOff() {
        std::lock_guard lock(mutex_);
        handedOffFlag_ = true;
        handedOff_.notify_all();
    }

    fs::path key_;
    std::mutex mutex_;
    std::condition_variable handedOff_;
    bool handedOffFlag_ = false;
    bool accepted_ = false;
    std::thread thread_;
};

} // namespace

BulkTagWriteJob::~BulkTagWriteJob() {
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

std::unique_ptr<BulkTagWriteJob> BulkTagWriteCoordinator::write(std::vector<BulkTagWriteItem> requests,
                                                                TagFieldPolicySet policy,
                                                                BulkTagWritePrecheck precheck) const {
    std::unique_ptr<BulkTagWriteJob> job(new BulkTagWriteJob());
    job->events_ = std::make_shared<KestruneSupport::EventChannel<BulkTagWriteProgress>>();
    job->worker_ = std::thread([events = job->events_, &service = service_, &log = debugLog_,
                                requests = std::move(requests), policy, precheck = std::move(precheck)] {
        const int total = static_cast<int>(requests.size());
        log.log("tagging.bulk", "batch_start", {{"total", fmt::format("{}", total)}});
        BulkTagWriteSummary summary{0, 0, 0, total};
        KestruneSupport::WorkFileSweep sweep;
        InOrder outcomes(*events);
        // Two files at most are in flight: one being placed (its receipt recorded) while the next
        // is copied.
        std::unique_ptr<InFlightWrite> placing;
        const auto finishPlacing = [&] {
            if (!placing)
                return;
            ++(placing->finish() ? summary.accepted : summary.failed);
            placing.reset();
        };
        for (int i = 0; i < total; ++i) {
            if (events->stopRequested()) {
                summary.cancelled = total - i;
                break;
            }
            const BulkTagWriteItem& item = requests[static_cast<std::size_t>(i)];
            const fs::path& url = item.first;
            // A second write of the same file starts from the first one's result.
            if (placing && placing->key() == fileKey(url))
                finishPlacing();
            std::optional<BulkTagWriteProgress> refused;
            try {
                if (precheck) {
                    if (auto reason = precheck(url))
                        refused = BulkTagWriteProgress::failure(url, *reason);
                }
                if (!refused) {
                    auto writing = std::make_unique<InFlightWrite>(service, item, i, total, policy, sweep,
                                                                   outcomes, log);
                    writing->awaitHandOff();
                    finishPlacing();
                    placing = std::move(writing);
                }
            } catch (const std::exception& e) { // a precheck that failed, or no thread to write on
                log.log("tagging.bulk", "item_failed",
                        {{"path", KestruneSupport::storedPathText(url)}, {"error", e.what()}});
                refused = BulkTagWriteProgress::failure(url, TagErrorText::describe(e));
            }
            if (refused) {
                finishPlacing();
                ++summary.failed;
                outcomes.send(i, std::move(*refused));
            }
        }
        finishPlacing();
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
