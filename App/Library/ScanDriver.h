#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <QObject>

#include "App/Library/LibraryTypes.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/EventChannel.h"

class LibraryViewModel;

// One event of a folder scan as the driver consumes it; the scanner's own events map onto it.
struct ScanDriverEvent {
    enum class Kind { discovered, fileFingerprinted, fileFinished, fileFailed, completed, cancelled };
    Kind kind = Kind::discovered;
    std::optional<int> totalEstimate;
    KestruneCore::Track track;
    ScanSummaryInfo summary;
};

using ScanDriverChannel = KestruneCore::EventChannel<ScanDriverEvent>;

// Drives folder scans for the library model: one scan at a time, its events consumed on a
// worker thread that owns the database batching (50 finished tracks per write, a flush on every
// way out) and the progress throttle (at most every 0.2 s); the in-memory list is changed on the
// GUI thread through queued calls.
class ScanDriver : public QObject {
    Q_OBJECT
public:
    struct Request {
        SourceItem source;
        bool forceRescan = false;
        KestruneCore::GradingSettings gradingSettings;
        // What the scanner may take from the database (empty on a forced rescan).
        std::unordered_map<KestruneCore::FileFingerprint, KestruneCore::Track> cache;
    };
    // Starts the scanner and returns its event stream. Closing the stream's consumer side
    // (cancel) must stop the scanner.
    using StartScanner = std::function<std::shared_ptr<ScanDriverChannel>(const Request&)>;
    // Hands a batch of newly analysed tracks on (telemetry); called from the worker.
    using ReportBatch = std::function<void(std::vector<KestruneCore::Track>)>;
    // The current scan log file, read at the end of a scan.
    using CurrentLogURL = std::function<std::optional<std::string>()>;

    static constexpr std::size_t kDatabaseBatch = 50;
    static constexpr std::size_t kTelemetryBatch = 250;
    static constexpr double kProgressInterval = 0.2;

    ScanDriver(LibraryViewModel& library, StartScanner startScanner, ReportBatch reportBatch = {},
               CurrentLogURL currentLogURL = {});
    ~ScanDriver() override;

    void scan(const SourceItem& source, bool forceRescan);
    void cancelScan();
    // Waits until the current scan's worker has ended, its last writes included.
    void awaitCurrentScan();
    bool hasScan() const { return session_ != nullptr; }
    std::optional<KestruneCore::UUID> activeSourceID() const;

signals:
    // The scan's worker has ended (after its final flush); the id counts scans from 1.
    void scanEnded(quint64 scanNumber);

private:
    struct Session;
    struct GuiOps;
    void apply(quint64 number, GuiOps ops);
    void workerMain(std::shared_ptr<Session> session);

    LibraryViewModel& library_;
    StartScanner startScanner_;
    ReportBatch reportBatch_;
    CurrentLogURL currentLogURL_;
    std::shared_ptr<Session> session_;
    // Scans cancelled but perhaps still flushing; joined before the driver goes.
    std::vector<std::shared_ptr<Session>> retired_;
    quint64 nextNumber_ = 1;
};
