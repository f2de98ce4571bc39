#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>

#include "App/Library/FolderListing.h"
#include "App/Library/LibraryTypes.h"
#include "KestruneCore/Models/QualityGrade.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Scan/ScanEvent.h"
#include "KestruneCore/Services/Scan/ScanRecorder.h"

namespace KestruneSupport {
class DebugLog;
} // namespace KestruneSupport

namespace KestruneCore {
class PersistenceController;
class Scanner;
} // namespace KestruneCore

// Runs the library's folder scans, one at a time. The core's ScanRecorder records each scan into
// the store on a thread of its own; the driver turns what it records into updates of the window,
// batched (progress at most every 0.2 s) and delivered on the GUI thread as `updated`.
class ScanDriver : public QObject {
    Q_OBJECT
public:
    struct Request {
        SourceItem source;
        bool forceRescan = false;
        KestruneCore::GradingSettings gradingSettings;
        // What the scanner may take from the database (empty on a forced rescan).
        KestruneCore::ScanCache cache;
    };
    // A scan as started: its event stream and the scanner feeding it (may be null), which the
    // recording keeps until the scan is over.
    struct StartedScan {
        std::shared_ptr<KestruneCore::ScanEventChannel> events;
        std::unique_ptr<KestruneCore::Scanner> scanner;
    };
    // Starts the scanner. Cancelling the returned stream must stop it.
    using StartScanner = std::function<StartedScan(const Request&)>;
    // The current scan log file, read at the end of a scan.
    using CurrentLogURL = std::function<std::optional<std::string>()>;

    // One scan and what the library knows for it.
    struct Scan {
        SourceItem source;
        bool forceRescan = false;
        KestruneCore::GradingSettings gradingSettings;
        // May be null: nothing is stored, nothing is reused.
        KestruneCore::PersistenceController* store = nullptr;
        KestruneSupport::DebugLog* log = nullptr; // the shared debug log when null
        // With a number: the job first reads the folder's stored tracks, leaves out those whose file
        // is gone and hands them over as `listed` with this number, before any update of the scan.
        std::optional<std::uint64_t> listing;
    };

    // What the window changes after a run of the current scan's events, applied in field order.
    struct Update {
        struct Placement {
            KestruneCore::Track track;
            bool idFirst = false; // finished tracks look for their id first, then their path
        };
        std::vector<Placement> placements;
        std::optional<ScanPhase> phase;
        bool endsScan = false;            // with phase: the scan is over
        int pending = 0;                  // with phase
        std::optional<int> pendingUpdate; // the count of files still being analysed, at every change
        std::optional<std::pair<double, std::optional<double>>> speed; // files per second, time left
        std::optional<std::optional<std::string>> logURL;
        bool recomputeCompatibility = false;

        bool empty() const;
    };

    static constexpr double kProgressInterval = 0.2;

    // The program's driver: scans run the core's scanner with the recommended worker count, logging
    // into `logsDirectory` (the user's data folder when empty).
    static std::unique_ptr<ScanDriver> makeStandard(const std::filesystem::path& logsDirectory = {});

    explicit ScanDriver(StartScanner startScanner, KestruneCore::ScanRecorder::BatchSink reportBatch = {},
                        CurrentLogURL currentLogURL = {});
    // The latest scan's log file, also one an earlier launch left; nullopt when there is none.
    std::optional<std::string> lastLogURL() const;
    ~ScanDriver() override;

    // Starts a scan; a running one must have been cancelled first.
    void scan(Scan scan);
    // Stops the running scan; it still writes what it has pending.
    void cancelScan();
    // Waits until every scan's recording has ended, its last writes included.
    void awaitCurrentScan();
    bool hasScan() const { return session_ != nullptr; }
    std::optional<KestruneSupport::UUID> activeSourceID() const;

signals:
    // On the GUI thread, for the current scan only.
    void updated(const ScanDriver::Update& update);
    // On the GUI thread, also for a scan cancelled since: the listing asked for (the receiver may take
    // its tracks).
    void listed(const std::shared_ptr<FolderListing>& listing);

private:
    struct Session;
    // On the job's thread: the listing, the store's cache and the scanner.
    KestruneCore::ScanRecorder::Job::Start begin(Session& session, const Scan& scan,
                                                 KestruneSupport::DebugLog& log, const std::stop_token& stop);
    void post(quint64 number, Update update);
    void collect(Session& session, std::vector<KestruneCore::ScanEvent> events);

    StartScanner startScanner_;
    KestruneCore::ScanRecorder::BatchSink reportBatch_;
    CurrentLogURL currentLogURL_;
    std::shared_ptr<Session> session_;
    // Scans cancelled but perhaps still writing; waited for before the driver goes.
    std::vector<std::shared_ptr<Session>> retired_;
    quint64 nextNumber_ = 1;
};
