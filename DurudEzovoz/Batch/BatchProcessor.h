#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "DurudEzovoz/Batch/BatchItem.h"
#include "DurudEzovoz/Batch/BatchProgress.h"
#include "DurudEzovoz/Batch/BatchResult.h"
#include "DurudEzovoz/Batch/BatchSummary.h"
#include "DurudEzovoz/Engine/DurudEzovozEngine.h"
#include "KestruneSupport/EventChannel.h"

namespace DurudEzovoz {

// The progress values of one run, in completion order: (n, 0, none) first, then one value per item.
// Dropping the stream, or cancel(), stops the run from starting further items; it returns once the
// items already in flight have finished.
class BatchProgressStream {
public:
    BatchProgressStream(std::shared_ptr<KestruneSupport::EventChannel<BatchProgress>> channel,
                        std::jthread producer)
        : channel_(std::move(channel)), producer_(std::move(producer)) {}
    BatchProgressStream(BatchProgressStream&&) = default;
    BatchProgressStream& operator=(BatchProgressStream&&) = delete;
    ~BatchProgressStream();

    // Blocks for the next value; none once the run has ended (or was cancelled, or `waiterStop` fired).
    std::optional<BatchProgress> next(std::stop_token waiterStop = {}) { return channel_->next(waiterStop); }
    void cancel() { channel_->cancel(); }

private:
    std::shared_ptr<KestruneSupport::EventChannel<BatchProgress>> channel_;
    std::jthread producer_;
};

// Runs codec operations over many files, at most `maxConcurrency` items at a time, each through the
// engine, one result per item; a failing item never stops the others. Items start in input order,
// except that an item waits for every earlier item naming one of its files (the same device and
// inode, or the same path for a file yet to be made), so those run one after another in input order.
class BatchProcessor {
public:
    // maxConcurrency below 1 is taken as 1.
    explicit BatchProcessor(DurudEzovozEngine engine = DurudEzovozEngine(), int maxConcurrency = 4)
        : engine_(engine), maxConcurrency_(maxConcurrency < 1 ? 1 : maxConcurrency) {}

    const DurudEzovozEngine& engine() const { return engine_; }
    int maxConcurrency() const { return maxConcurrency_; }

    // Blocks until every item has finished. Once `stop` fires no further item starts; each item
    // left out gets a BatchCancelledError failure, so the summary still has one result per item.
    BatchSummary process(const std::vector<BatchItem>& items, std::stop_token stop = {}) const;
    // Starts the run on a thread of its own and returns at once.
    BatchProgressStream processWithProgress(std::vector<BatchItem> items) const;
    // One item, on the calling thread; never raises.
    BatchResult processItem(const BatchItem& item) const;

private:
    DurudEzovozEngine engine_;
    int maxConcurrency_;
};

} // namespace DurudEzovoz
