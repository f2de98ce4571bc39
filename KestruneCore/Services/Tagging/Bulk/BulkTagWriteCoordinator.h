#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KestruneCore/Services/Tagging/TagWritingService.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

struct BulkTagWriteSummary {
    int accepted = 0;
    int failed = 0;
    // Requests never attempted because the batch was stopped.
    int cancelled = 0;
    int total = 0;

    bool operator==(const BulkTagWriteSummary&) const = default;
};

// One event of a batch: a file written (`processed` counts from 1, failed items included; `reason`
// set when its receipt could not be recorded, so the write cannot be undone), a file that failed
// with its reason, or the end of the batch, always the last event.
struct BulkTagWriteProgress {
    enum class Kind { progress, failed, completed };
    Kind kind = Kind::completed;
    int processed = 0;
    int total = 0;
    std::filesystem::path url;
    std::string reason;
    BulkTagWriteSummary summary;

    static BulkTagWriteProgress progress(int processed, int total, std::filesystem::path lastWrittenURL,
                                         std::string undoUnavailableReason = {}) {
        return {Kind::progress,
                processed,
                total,
                std::move(lastWrittenURL),
                std::move(undoUnavailableReason),
                {}};
    }
    static BulkTagWriteProgress failure(std::filesystem::path url, std::string reason) {
        return {Kind::failed, 0, 0, std::move(url), std::move(reason), {}};
    }
    static BulkTagWriteProgress completed(BulkTagWriteSummary summary) {
        return {Kind::completed, 0, 0, {}, {}, summary};
    }
    bool operator==(const BulkTagWriteProgress&) const = default;
};

using BulkTagWriteItem = std::pair<std::filesystem::path, TagWriteRequest>;

// Asked on the job's thread just before a file is written, one file at a time (the file before
// may still be being placed, unless it is the same file): a reason not to write it (it fails with
// that reason), or nullopt to go ahead.
using BulkTagWritePrecheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// A running batch. Its events arrive on `events()`; `requestStop()` stops it before its next
// file (the file being written finishes, and the one before it that is being placed) and the stream
// still ends with `completed`, counting the files never attempted as cancelled. Destroying the job
// stops it and waits for those files.
class BulkTagWriteJob {
public:
    ~BulkTagWriteJob();
    BulkTagWriteJob(const BulkTagWriteJob&) = delete;
    BulkTagWriteJob& operator=(const BulkTagWriteJob&) = delete;

    KestruneSupport::EventChannel<BulkTagWriteProgress>& events() { return *events_; }
    // The same stream, for a consumer that may outlive the job.
    std::shared_ptr<KestruneSupport::EventChannel<BulkTagWriteProgress>> channel() const { return events_; }
    void requestStop() { events_->requestStop(); }

private:
    friend class BulkTagWriteCoordinator;
    BulkTagWriteJob() = default;

    std::shared_ptr<KestruneSupport::EventChannel<BulkTagWriteProgress>> events_;
    std::thread worker_;
};

// Writes many files one after the other through the tag writing service, on threads of its own.
// A file rebuilt beside the old one is flushed and put in the old one's place while the next file
// is copied: the disk writes one while the processor reads and hashes the other. So at most two
// files are in flight, the first with its receipt recorded; a write of a file that the one before
// is still placing waits for it. Outcomes arrive in the order of the requests, and a failing file
// never stops the batch. Logs "batch_start" and "batch_complete" under "tagging.bulk". The service
// and the log must outlive the job.
class BulkTagWriteCoordinator {
public:
    explicit BulkTagWriteCoordinator(
        const TagWritingService& service,
        KestruneSupport::DebugLog& debugLog = KestruneSupport::DebugLog::shared())
        : service_(service), debugLog_(debugLog) {}

    // Starts at once, whether or not anyone reads the events.
    std::unique_ptr<BulkTagWriteJob> write(std::vector<BulkTagWriteItem> requests, TagFieldPolicySet policy,
                                           BulkTagWritePrecheck precheck = {}) const;

private:
    const TagWritingService& service_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
