/*
 * Walks a folder for audio files on a background thread, passes them to the per-file pipeline from
 * several workers and streams events to the caller. scan() copies the scanner's settings into a
 * Run and starts a thread on run(), which enumerates, sends Discovered, lets workers take
 * candidates by index and closes the stream after Completed or Cancelled. The list of runs and the
 * stop source are shared by scan(), cancel() and the destructor under runsMutex_. A stop from the
 * scanner or from the stream's consumer ends both the walk and the workers.
 */
#include "KestruneCore/Services/Scan/Scanner.h"

#include "KestruneCore/Services/Analysis/ChromaprintFingerprinter.h"
#include "KestruneCore/Services/Analysis/EssentiaAnalyzer.h"
#include "KestruneCore/Services/Probe/MP3HeaderParser.h"
#include "KestruneCore/Services/Probe/MetadataExtractor.h"
#include "KestruneCore/Services/Analysis/QualityAnalyzer.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/ScanPipeline.h"
#include "KestruneSupport/Processors.h"
#include "KestruneSupport/PathText.h"

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include <sys/stat.h>

namespace KestruneCore {

namespace fs = std::filesystem;

// Entries must be lower case and without the dot, because enumerate() brings a file's extension
// into that form before it looks it up here.
const std::set<std::string>& Scanner::supportedExtensions() {
    static const std::set<std::string> extensions = {"mp3", "m4a",  "aac", "flac", "wav",  "wave",
                                                     "aif", "aiff", "ogg", "oga",  "opus", "wma"};
    return extensions;
}

// Sixteen usable processors give 8 workers, and a count of 0 would still give 1.
int Scanner::recommendedWorkerCount() {
    return std::clamp(KestruneSupport::usableProcessors(), 1, kMaxWorkers);
}

int Scanner::workersForMemory(int wanted, std::optional<std::int64_t> availableBytes) {
    // Raised first because std::clamp below needs its upper bound to be no smaller than its lower
    // bound of 1.
    wanted = std::max(wanted, 1);
    if (!availableBytes)
        return wanted;
    // Whole shares of 256 MiB only: 1 GiB fits 4 workers, so 8 wanted become 4, while 100 MiB
    // gives 0, which the clamp lifts to 1.
    const std::int64_t fit = *availableBytes / kWorkerMemoryBytes;
    return static_cast<int>(std::clamp<std::int64_t>(fit, 1, wanted));
}

// Reads "name number rest" lines until the wanted key turns up; a line "MemAvailable: 2048 kB"
// gives 2097152.
std::optional<std::int64_t> Scanner::availableMemoryBytes(const std::filesystem::path& meminfo) {
    std::ifstream in(meminfo);
    std::string key;
    std::int64_t value = 0;
    std::string unit;
    // The loop also ends at the first line that is not a word followed by a number, so a key after
    // such a line is not found.
    while (in >> key >> value) {
        // Consumes the unit, or the bare line end where there is none, so that the next key is
        // read from the start of a line.
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return value * 1024; // the kernel counts in kB
    }
    return std::nullopt;
}

// With no worker at all, run() would take no candidate and still report the scan as completed,
// hence the floor of 1.
Scanner::Scanner(ScanAnalysers analysers, GradingSettings gradingSettings, int workerCount,
                 ScanSwitches switches)
    : analysers_(std::move(analysers)), gradingSettings_(gradingSettings),
      workerCount_(std::max(workerCount, 1)), switches_(switches) {}

// The logger must not be null: run() and currentLogURL() call through it without a check.
std::unique_ptr<Scanner> Scanner::makeDefault(std::shared_ptr<ScanLogger> logger,
                                              GradingSettings gradingSettings, int workerCount,
                                              ScanSwitches switches) {
    ScanAnalysers a;
    a.metadataExtractor = std::make_shared<MetadataExtractor>();
    a.qualityAnalyzer = std::make_shared<QualityAnalyzer>(AudioDecoder(AudioDecoder::Settings::defaults()),
                                                          std::make_shared<SpectralAnalyzer>());
    a.essentiaAnalyzer = std::make_shared<EssentiaAnalyzer>();
    a.fingerprinter = std::make_shared<ChromaprintFingerprinter>();
    a.mp3HeaderParser = std::make_shared<MP3HeaderParser>();
    a.logger = std::move(logger);
    return std::make_unique<Scanner>(std::move(a), gradingSettings, workerCount, switches);
}

// The lock is needed because scan() may be replacing stopAll_ at the same moment.
void Scanner::cancel() {
    std::lock_guard lock(runsMutex_);
    stopAll_.request_stop();
}

Scanner::~Scanner() {
    std::lock_guard lock(runsMutex_);
    stopAll_.request_stop();
    // One deadline serves all the runs, so several stuck ones together cost kAbandonAfter, not
    // that much each. Once it has passed, runs that have ended are still joined.
    const auto deadline = std::chrono::steady_clock::now() + kAbandonAfter;
    for (RunThread& t : runs_) {
        if (t.done.wait_until(deadline) == std::future_status::ready)
            t.thread.join();
        else
            t.thread.detach(); // stuck in a read: the run owns all it touches, the process exit ends it
    }
}

// Asks the logger the scanner was built with, not the session logger that run() obtains for a
// single scan.
std::optional<fs::path> Scanner::currentLogURL() const {
    return analysers_.logger->currentLogURL();
}

// Everything a scan touches, so that a run left behind by its scanner never reaches back into it.
struct Scanner::Run {
    ScanAnalysers analysers;
    GradingSettings gradingSettings;
    int workerCount = 1;
    ScanSwitches switches;
    fs::path root;
    KestruneSupport::UUID sourceID;
    ScanCache cache;
    std::shared_ptr<ScanEventChannel> channel;
    // A token shares ownership of the stop state, so it stays usable after the Scanner and its
    // stop source are gone.
    std::stop_token scannerStop;

    // The consumer cancelled the stream, or the scanner is going away.
    bool cancelled() const { return channel->isCancelled() || scannerStop.stop_requested(); }
};

std::shared_ptr<ScanEventChannel> Scanner::scan(const fs::path& rootURL,
                                                const KestruneSupport::UUID& sourceID, ScanCache cache,
                                                bool forceRescan) {
    auto run = std::make_shared<Run>();
    run->analysers = analysers_;
    run->gradingSettings = gradingSettings_;
    run->workerCount = workerCount_;
    run->switches = switches_;
    run->root = rootURL;
    run->sourceID = sourceID;
    // A forced rescan leaves the run's cache empty, so the run starts without knowledge of earlier
    // scans.
    if (!forceRescan)
        run->cache = std::move(cache);
    run->channel = std::make_shared<ScanEventChannel>();
    std::lock_guard lock(runsMutex_);
    // A stop request cannot be withdrawn, so a fresh source is needed. Runs already cancelled hold
    // tokens of the old one and stay cancelled.
    if (stopAll_.stop_requested())
        stopAll_ = std::stop_source(); // an earlier cancel() does not reach later scans
    run->scannerStop = stopAll_.get_token();
    // Finished runs are joined here so that the list does not grow with every scan.
    std::erase_if(runs_, [](const RunThread& t) {
        // A zero wait only polls. Erasing an entry destroys its jthread, which joins, and that is
        // brief because the promise is set as the thread's last step.
        return t.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // The future must be taken before the promise moves into the thread's lambda; the braces below
    // guarantee it, as their elements are evaluated from left to right. The lambda also holds the
    // Run, which keeps it alive for a detached thread.
    std::promise<void> ended;
    runs_.push_back({ended.get_future().share(), std::jthread([run, ended = std::move(ended)]() mutable {
                         Scanner::run(run);
                         ended.set_value();
                     })});
    return run->channel;
}

// Gives, for example, "files=12 failed=1 elapsed=3.4s " followed by name=count pairs for the
// grades that occurred, in the order of sortRank.
std::string Scanner::summaryText(const ScanSummary& s) {
    std::string grades;
    std::vector<QualityGrade> order(kAllQualityGrades.begin(), kAllQualityGrades.end());
    std::stable_sort(order.begin(), order.end(),
                     [](QualityGrade a, QualityGrade b) { return sortRank(a) < sortRank(b); });
    for (QualityGrade g : order)
        if (auto it = s.graded.find(g); it != s.graded.end() && it->second > 0)
            grades += fmt::format("{}={} ", toString(g), it->second);
    // Each grade leaves a trailing blank to cut off. With no grades the search yields npos, which
    // substr would reject by throwing, so that case is handled apart.
    const auto first = grades.find_first_not_of(" \t");
    const auto last = grades.find_last_not_of(" \t");
    grades = first == std::string::npos ? std::string() : grades.substr(first, last - first + 1);
    return fmt::format("files={} failed={} elapsed={:.1f}s {}", s.totalFiles, s.failed, s.elapsedSeconds,
                       grades);
}

// Walks depth first: a subfolder is pushed on the stack and read to its end before its parent goes
// on. When stopped, it returns the candidates found so far.
std::vector<fs::path> Scanner::enumerate(const fs::path& rootURL, const std::stop_token& stop,
                                         const PassedOverSink& passedOver) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    const fs::path root = rootURL.is_absolute() ? rootURL : fs::absolute(rootURL, ec);
    if (ec)
        return candidates;
    auto unreadable = [&](const fs::path& folder, const std::error_code& error) {
        if (passedOver)
            passedOver({PassedOver::Kind::unreadableFolder, folder, 0, error.message()});
    };
    // An explicit stack of open directories keeps deep trees off the call stack. Links are never
    // followed (so link loops cannot arise), and unreadable folders are passed over with a word.
    std::vector<fs::directory_iterator> stack;
    stack.emplace_back(root, ec);
    if (ec) {
        // A folder that is not there is an empty scan; one that cannot be read is said to be so.
        if (ec != std::errc::no_such_file_or_directory)
            unreadable(root, ec);
        return candidates;
    }
    const auto& extensions = supportedExtensions();
    while (!stack.empty()) {
        // This reference is valid only until the stack changes, so the entry is copied and the
        // iterator advanced before a child folder can be pushed.
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // A copy, since advancing the iterator invalidates the entry it refers to.
        const fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) {
            // A folder whose listing fails half-way is left with what was read.
            unreadable(entry.path().parent_path(), ec);
            stack.pop_back();
            ec.clear();
        }
        // Checked for each entry, so a stop takes effect within a large folder too.
        if (stop.stop_requested())
            break;
        const fs::path& path = entry.path();
        const std::string name = path.filename().string();
        if (name.empty() || name.front() == '.')
            continue; // hidden, and everything below it
        // lstat describes a link itself, so a link is neither a directory nor a regular file below
        // and drops out. An entry that vanished since the listing is skipped silently.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            fs::directory_iterator child(path, ec);
            if (!ec)
                stack.push_back(std::move(child));
            else
                unreadable(path, ec);
            // A failure to open one child must not carry over to later checks of the shared error
            // code.
            ec.clear();
            continue;
        }
        std::string ext = path.extension().string();
        // Covers names without an extension and names ending in a dot, whose extension is just
        // ".".
        if (ext.size() < 2)
            continue;
        ext.erase(0, 1);
        // "Song.MP3" becomes "mp3". The unsigned char parameter matters because tolower is
        // undefined for negative values, which bytes beyond ASCII could otherwise be.
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!extensions.count(ext))
            continue;
        if (!S_ISREG(st.st_mode))
            continue;
        // A file of 10239 bytes is left out and one of 10240 is kept. As the extension was checked
        // earlier, small files of other kinds are not reported.
        if (st.st_size <= kMinimumFileSize) {
            if (passedOver)
                passedOver({PassedOver::Kind::smallFile, path.lexically_normal(), st.st_size, {}});
            continue;
        }
        // Normalised as text only, without touching the disk: "/a/./b.mp3" becomes "/a/b.mp3".
        candidates.push_back(path.lexically_normal());
    }
    return candidates;
}

void Scanner::run(const std::shared_ptr<Run>& r) {
    // Taken before the walk, so the elapsed time includes enumeration; a steady clock is not
    // disturbed by changes to the system time.
    const auto start = std::chrono::steady_clock::now();
    SummaryAccumulator summary;
    // The scan writes a session of its own, so that another scan started meanwhile keeps its log.
    ScanAnalysers analysers = r->analysers;
    analysers.logger = r->analysers.logger->startScanSession(r->root.string());
    const GradingSettings& grading = r->gradingSettings;
    const ScanSwitches& switches = r->switches;
    const int wantedWorkers = r->workerCount;
    ScanLogger& logger = *analysers.logger;
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

    logger.info("Settings", {{"lossy_floor_kbps", fmt::format("{}", grading.lossyFloorKbps)},
                             {"lossless_min_sample_rate", fmt::format("{}", grading.losslessMinSampleRate)},
                             {"lossless_min_bit_depth", fmt::format("{}", grading.losslessMinBitDepth)},
                             {"spectral_enabled", flag(switches.spectralAnalysisEnabled)},
                             {"bpm_enabled", flag(switches.bpmAnalysisEnabled)},
                             {"key_enabled", flag(switches.keyAnalysisEnabled)},
                             {"loudness_enabled", flag(switches.loudnessAnalysisEnabled)},
                             {"fingerprint_enabled", flag(grading.fingerprintEnabled)},
                             {"workers", fmt::format("{}", wantedWorkers)},
                             {"cache_size", fmt::format("{}", r->cache.size())}});

    // Either source of cancellation ends enumeration early.
    std::stop_source enumerationStop;
    // If a stop was requested already, the callback runs at once, so an early cancel is not
    // missed. Both callbacks stay registered until run() returns and refer to enumerationStop,
    // which must therefore be declared before them.
    std::stop_callback onConsumerGone(r->channel->stopToken(), [&] { enumerationStop.request_stop(); });
    std::stop_callback onScannerGone(r->scannerStop, [&] { enumerationStop.request_stop(); });
    const std::vector<fs::path> candidates =
        enumerate(r->root, enumerationStop.get_token(), [&logger](const PassedOver& skipped) {
            if (skipped.kind == PassedOver::Kind::smallFile)
                logger.info("Skipped: file too small to be a track",
                            {{"path", KestruneSupport::storedPathText(skipped.path)},
                             {"size_bytes", fmt::format("{}", skipped.size)}});
            else
                logger.warn(
                    "Skipped: folder could not be read",
                    {{"path", KestruneSupport::storedPathText(skipped.path)}, {"error", skipped.error}});
        });

    // Sent before any worker starts; after a walk cut short, the count covers only what had been
    // found.
    r->channel->send(ScanEvents::Discovered{static_cast<std::int64_t>(candidates.size())});
    logger.info("Discovered candidates", {{"count", fmt::format("{}", candidates.size())}});
    if (r->cancelled()) {
        r->channel->send(ScanEvents::Cancelled{});
        r->channel->finish();
        return;
    }

    // Fewer workers when memory would not hold them all: a folder of long mixes must not exhaust the
    // machine.
    const int workerCount = workersForMemory(wantedWorkers, availableMemoryBytes());
    if (workerCount < wantedWorkers)
        logger.warn("Fewer workers for the memory available", {{"workers", fmt::format("{}", workerCount)},
                                                               {"wanted", fmt::format("{}", wantedWorkers)}});

    const AudioDecoder decoder(AudioDecoder::Settings::defaults());
    // One context serves all workers. Despite its name, the stop source is still wanted here: its
    // token carries both kinds of cancellation into the pipeline.
    const ScanPipelineContext context{r->sourceID, analysers, decoder,
                                      grading,     switches,  r->cache,
                                      *r->channel, summary,   enumerationStop.get_token()};
    // Each fetch_add hands an index to exactly one worker, so a slow file does not hold up the
    // rest. With 3 files and 2 workers, indexes 0 to 2 are processed, and 3 and 4 end the loops.
    std::atomic<std::size_t> next{0};
    {
        // The inner scope makes the jthreads join before the totals are read; the workers use this
        // function's locals by reference.
        std::vector<std::jthread> workers;
        workers.reserve(static_cast<std::size_t>(workerCount));
        for (int w = 0; w < workerCount; ++w)
            workers.emplace_back([&] {
                while (!r->cancelled()) {
                    const std::size_t index = next.fetch_add(1);
                    if (index >= candidates.size())
                        break;
                    ScanPipeline::process(candidates[index], context);
                }
            });
    } // joins every worker

    // No worker is left to add to the totals, so this snapshot is final.
    const ScanSummary totals = summary.snapshot();
    // A cancel that arrives after the last file was processed still closes the scan as Cancelled.
    if (r->cancelled()) {
        r->channel->send(ScanEvents::Cancelled{});
        logger.endSession(fmt::format("cancelled files={}", totals.totalFiles));
    } else {
        ScanSummary s = totals;
        s.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r->channel->send(ScanEvents::Completed{s});
        logger.endSession(summaryText(s));
    }
    // Comes after the closing event, so that a reader who drains the stream sees how the scan
    // ended.
    r->channel->finish();
}

} // namespace KestruneCore
