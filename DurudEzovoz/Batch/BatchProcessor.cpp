/*
 * Runs batches of file operations in parallel while keeping items that share a file in their given
 * order. Dependencies are worked out once up front; a coordinating thread then hands ready items
 * to a pool of workers, collects each result and releases the items that waited for it. Only the
 * coordinating thread touches the scheduling state, so the lock guards just the two queues and the
 * closing flag. The blocking and the streaming entry points share this loop and differ in what
 * they do with each result.
 */
#include "DurudEzovoz/Batch/BatchProcessor.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace DurudEzovoz {

namespace {

// One key per file: its device and inode, or for a file not yet made its absolute path.
std::string fileKey(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a symlink or hard link gets the same key as its target. The "path:"
    // prefix below keeps path keys apart from device and inode keys.
    if (::stat(path.c_str(), &st) == 0)
        return fmt::format("{}:{}", st.st_dev, st.st_ino);
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return "path:" + (ec ? absolute.lexically_normal() : resolved).string();
}

// For every item, the later items that must wait for it: the next item naming each of its files.
std::vector<std::vector<std::size_t>> successorsByFile(const std::vector<BatchItem>& items,
                                                       std::vector<std::size_t>& waiting) {
    std::vector<std::vector<std::size_t>> successors(items.size());
    waiting.assign(items.size(), 0);
    // Maps each key to the latest item naming it. With 0 writing a, 1 exporting a to b and 2
    // reading b, item 1 waits for 0 and item 2 for 1, so `waiting` ends as 0, 1, 1.
    std::map<std::string, std::size_t> lastUser;
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::vector<std::string> keys{fileKey(items[i].url)};
        if (const auto* e = std::get_if<BatchOperations::ExportChapters>(&items[i].operation))
            keys.push_back(fileKey(e->outputURL));
        std::vector<std::size_t> before;
        for (const auto& key : keys) {
            auto [it, fresh] = lastUser.try_emplace(key, i);
            // An export onto its own source names one key twice; without the second test it would
            // wait for itself and never start.
            if (!fresh && it->second != i) {
                before.push_back(it->second);
                it->second = i;
            }
        }
        // Two items may share two files. Removing duplicates keeps `waiting` equal to the number
        // of successor entries that will count it down.
        std::sort(before.begin(), before.end());
        before.erase(std::unique(before.begin(), before.end()), before.end());
        for (std::size_t b : before)
            successors[b].push_back(i);
        waiting[i] = before.size();
    }
    return successors;
}

// The workers of one run; the coordinating thread hands them item indices and takes their results.
class Workers {
public:
    // The threads hold references to the processor and the items, so both must outlive this
    // object.
    Workers(const BatchProcessor& processor, const std::vector<BatchItem>& items, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k)
            threads_.emplace_back([this, &processor, &items] {
                for (;;) {
                    std::size_t i;
                    {
                        std::unique_lock lock(mutex_);
                        work_.wait(lock, [&] { return !queue_.empty() || closing_; });
                        // Tested before closing matters: queued work is drained first, and a
                        // worker leaves only when nothing is left.
                        if (queue_.empty())
                            return;
                        i = queue_.front();
                        queue_.pop_front();
                    }
                    // Runs outside the lock so that items proceed in parallel. A failing operation
                    // comes back as a Failure result instead of an exception that would end the
                    // thread.
                    BatchResult result = processor.processItem(items[i]);
                    {
                        std::lock_guard lock(mutex_);
                        done_.emplace_back(i, std::move(result));
                    }
                    finished_.notify_one();
                }
            });
    }
    ~Workers() {
        {
            // Set under the lock, so a worker between testing the condition and going to sleep
            // cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        threads_.clear(); // joins
    }

    void start(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(i);
        }
        work_.notify_one();
    }

    // Blocks until a result exists, so call it only while an item is in flight.
    std::pair<std::size_t, BatchResult> nextFinished() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return !done_.empty(); });
        auto next = std::move(done_.front());
        done_.pop_front();
        return next;
    }

private:
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<std::size_t> queue_;
    std::deque<std::pair<std::size_t, BatchResult>> done_;
    bool closing_ = false;
    std::vector<std::jthread> threads_; // last: joined before the state above goes
};

// The window: at most maxConcurrency items in flight; `handle` sees each result on this thread in
// completion order, before the next item starts.
void runWindow(const BatchProcessor& processor, const std::vector<BatchItem>& items, std::stop_token stop,
               const std::function<void(BatchResult)>& handle) {
    std::vector<std::size_t> waiting;
    auto successors = successorsByFile(items, waiting);
    // A min-heap: among ready items the lowest index starts first.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (waiting[i] == 0)
            ready.push(i);
    std::vector<bool> started(items.size(), false);
    std::size_t inFlight = 0;
    const auto window = static_cast<std::size_t>(processor.maxConcurrency());
    {
        // Never more threads than items. The enclosing block joins them before unstarted items are
        // reported.
        Workers workers(processor, items, std::min(window, items.size()));
        auto fill = [&] {
            // A stop request only prevents new starts; the loop below still collects everything in
            // flight.
            while (inFlight < window && !ready.empty() && !stop.stop_requested()) {
                std::size_t i = ready.top();
                ready.pop();
                started[i] = true;
                ++inFlight;
                workers.start(i);
            }
        };
        fill();
        while (inFlight > 0) {
            auto [i, result] = workers.nextFinished();
            --inFlight;
            // Successors are released whether the item succeeded or failed, so one failure does
            // not hold up the rest.
            for (std::size_t s : successors[i])
                if (--waiting[s] == 0)
                    ready.push(s);
            handle(std::move(result));
            fill();
        }
    }
    // Gives `handle` exactly one result per item: those a stop kept from starting follow last, in
    // item order.
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!started[i])
            handle(
                BatchResult{items[i], BatchResult::Failure{std::make_exception_ptr(BatchCancelledError())}});
}

} // namespace

BatchProgressStream::~BatchProgressStream() {
    if (channel_)
        channel_->cancel();
}

BatchSummary BatchProcessor::process(const std::vector<BatchItem>& items, std::stop_token stop) const {
    BatchSummary summary;
    summary.results.reserve(items.size());
    // Handled on the calling thread, so no lock is needed. Results are in completion order; match
    // them by their item, not by position.
    runWindow(*this, items, stop, [&](BatchResult r) { summary.results.push_back(std::move(r)); });
    return summary;
}

BatchProgressStream BatchProcessor::processWithProgress(std::vector<BatchItem> items) const {
    auto channel = std::make_shared<KestruneSupport::EventChannel<BatchProgress>>();
    // The producer owns copies of the processor and items because it runs on after this call
    // returns.
    std::jthread producer([processor = *this, items = std::move(items), channel] {
        const auto total = static_cast<std::int64_t>(items.size());
        std::int64_t completed = 0;
        // Announces the total before any work. Two items yield counts 0, 1 and 2; an empty batch
        // yields just this event.
        channel->send(BatchProgress{total, 0, std::nullopt});
        runWindow(processor, items, channel->stopToken(), [&](BatchResult r) {
            // After cancellation the channel drops values; the run only finishes what is in flight.
            channel->send(BatchProgress{total, ++completed, std::move(r)});
        });
        channel->finish();
    });
    return BatchProgressStream(std::move(channel), std::move(producer));
}

} // namespace DurudEzovoz
