#pragma once

#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Services/Scan/ScanEvent.h"
#include "KestruneSupport/UUID.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace KestruneCore {

class MetadataExtractor;
class QualityAnalyzer;
class EssentiaAnalyzer;
class ChromaprintFingerprinter;
class MP3HeaderParser;
class ScanLogger;

// What one scan shares between its workers: the analysers (one instance each, safe for concurrent
// calls), the log and the switches.
struct ScanAnalysers {
    std::shared_ptr<const MetadataExtractor> metadataExtractor;
    std::shared_ptr<const QualityAnalyzer> qualityAnalyzer;
    std::shared_ptr<const EssentiaAnalyzer> essentiaAnalyzer;
    std::shared_ptr<const ChromaprintFingerprinter> fingerprinter;
    std::shared_ptr<const MP3HeaderParser> mp3HeaderParser;
    std::shared_ptr<ScanLogger> logger;
};

struct ScanSwitches {
    bool spectralAnalysisEnabled = true;
    bool bpmAnalysisEnabled = true;
    bool keyAnalysisEnabled = true;
    bool loudnessAnalysisEnabled = true;
};

// Turns one library folder into a stream of scan events: enumerates the candidate audio files,
// runs the per-file pipeline on each with a fixed number of parallel workers, and reports every
// file and the totals. It never touches the database; the cache is its only knowledge of earlier
// scans. Destroying a scanner cancels its running scans and waits for them to end, for at most
// kAbandonAfter: a scan whose worker is stuck in a read (a hung mount, a FIFO) is left to the process
// exit instead of being joined, so that no caller, the window's Quit included, waits on a kernel that
// never answers. Such a scan owns what it uses and still ends its stream with Cancelled if it wakes.
class Scanner {
public:
    static const std::set<std::string>& supportedExtensions();
    // Files of this size or smaller are not candidates.
    static constexpr std::int64_t kMinimumFileSize = 10239;
    static constexpr int kMaxWorkers = 8;
    // A cancelled scan's workers stop within a chunk of the file in hand; one that has not ended after
    // this long is taken to be stuck in a read.
    static constexpr std::chrono::milliseconds kAbandonAfter{1000};

    // The smaller of the processors this process may run on and 8.
    static int recommendedWorkerCount();

    // What one worker may need at most: the analysers keep bounded state whatever the file's length
    // (a five-hour file stays below this).
    static constexpr std::int64_t kWorkerMemoryBytes = std::int64_t{256} << 20;
    // The workers that fit: `wanted`, lowered so that each has kWorkerMemoryBytes of `availableBytes`
    // (unknown: `wanted`); never below 1.
    static int workersForMemory(int wanted, std::optional<std::int64_t> availableBytes);
    // MemAvailable of a /proc/meminfo-style file, in bytes; nullopt when it cannot be read.
    static std::optional<std::int64_t>
    availableMemoryBytes(const std::filesystem::path& meminfo = "/proc/meminfo");

    // A worker count below 1 runs one worker.
    Scanner(ScanAnalysers analysers, GradingSettings gradingSettings, int workerCount, ScanSwitches switches);
    // Scanner with the standard analysers (default decoder and spectral settings) and this log.
    static std::unique_ptr<Scanner> makeDefault(std::shared_ptr<ScanLogger> logger,
                                                GradingSettings gradingSettings, int workerCount,
                                                ScanSwitches switches = {});
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    int workerCount() const { return workerCount_; }
    std::optional<std::filesystem::path> currentLogURL() const;

    // Starts the scan in the background and returns its stream at once. Reading the stream to its
    // end sees every event; cancelling it (EventChannel::cancel) stops the scan between files.
    std::shared_ptr<ScanEventChannel> scan(const std::filesystem::path& rootURL,
                                           const KestruneSupport::UUID& sourceID, ScanCache cache,
                                           bool forceRescan);

    // Cancels every running scan of this scanner; each stream still ends with Cancelled.
    void cancel();

    // What the walk leaves out that the user may look for: an audio file too small to be a track,
    // or a folder that cannot be listed.
    struct PassedOver {
        enum class Kind { smallFile, unreadableFolder };
        Kind kind = Kind::smallFile;
        std::filesystem::path path;
        std::int64_t size = 0; // smallFile
        std::string error;     // unreadableFolder
    };
    using PassedOverSink = std::function<void(const PassedOver&)>;

    // The candidates below root in walk order: supported extension, regular file (links are not
    // followed), larger than kMinimumFileSize, hidden names and everything below them left out.
    // Audio files too small and unreadable folders are told to `passedOver`.
    static std::vector<std::filesystem::path> enumerate(const std::filesystem::path& rootURL,
                                                        const std::stop_token& stop = {},
                                                        const PassedOverSink& passedOver = {});

    // The closing text of a scan's log.
    static std::string summaryText(const ScanSummary& summary);

private:
    struct Run;
    static void run(const std::shared_ptr<Run>& run);

    ScanAnalysers analysers_;
    GradingSettings gradingSettings_;
    int workerCount_;
    ScanSwitches switches_;

    std::mutex runsMutex_;
    std::stop_source stopAll_;
    struct RunThread {
        std::shared_future<void> done;
        std::jthread thread;
    };
    std::vector<RunThread> runs_;
};

} // namespace KestruneCore
