#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QFuture>
#include <QObject>

#include "App/Library/FolderBookmarks.h"
#include "App/Library/FolderListing.h"
#include "App/Library/FolderPicker.h"
#include "App/Library/LibraryFolders.h"
#include "App/Library/LibraryTypes.h"
#include "App/Library/ScanDriver.h"
#include "App/Library/TrackCompatibility.h"
#include "App/Shared/Desktop.h"
#include "App/Shared/LibraryPreferences.h"
#include "App/Shared/LibraryStore.h"
#include "KestruneCore/Models/IncompatReason.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Devices/DeviceProfileCatalog.h"
#include "KestruneCore/Services/Library/LibraryHealth.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/KeyValueStore.h"

namespace KestruneCore {
class FingerprintBackfill;
struct FingerprintBackfillEvent;
struct FingerprintBackfillSummary;
} // namespace KestruneCore

// The application-wide model of the library: folders, the listed tracks with their grades and
// device compatibility, filter and search, the scan state. Lives on the GUI thread; scans run
// on worker threads and reach it through queued calls.
class LibraryViewModel : public LibraryFolders {
    Q_OBJECT
public:
    // What the model is built from. `standard` wires the real services; tests replace parts.
    struct Environment {
        KestruneSupport::KeyValueStore* settings = nullptr;
        KestruneSupport::DebugLog* log = nullptr;
        std::function<KestruneCore::DeviceProfileCatalog()> loadCatalog;
        std::function<void()> runLegacyMigration;
        std::shared_ptr<FolderBookmarks> bookmarks;
        // Opens and migrates the library database; may throw.
        std::function<std::unique_ptr<KestruneCore::PersistenceController>()> openDatabase;
        // Where the library database is (or should be), for messages when it cannot be opened.
        std::filesystem::path databasePath;
        // The container a file's first bytes show; nullopt when it shows none; throws when the file
        // cannot be read (its reason is shown on the track). Called off the GUI thread, several files
        // at a time.
        std::function<std::optional<KestruneCore::ContainerKind>(const std::string& path)> probeContainer;
        // A probe that has not returned after this long (a hung mount) is abandoned: its file is shown
        // as unreadable and the window never waits for it.
        std::chrono::milliseconds probeStallLimit{10000};
        // The open panel: a folder path, or nothing when the user cancels.
        std::function<std::optional<std::string>(const QString& prompt, const QString& message)> pickFolder;
        // Creates the scan driver of this model (the scanner lands behind it).
        std::function<std::unique_ptr<ScanDriver>()> makeScanDriver;
        // Reveals a file or folder in the file manager; opens a file with its default program. Both
        // return false when the desktop has no program for it.
        std::function<bool(const std::string& path)> reveal;
        std::function<bool(const std::string& path)> openFile;
        // Asks the user a yes-or-no question before something that cannot be undone.
        std::function<bool(const QString& title, const QString& message, const QString& action)> confirm;

        static Environment standard(KestruneSupport::KeyValueStore& settings);
        // The real container probe: refuses anything but a regular file with its reason.
        static std::optional<KestruneCore::ContainerKind> standardContainerProbe(const std::string& path);
    };

    explicit LibraryViewModel(Environment environment, QObject* parent = nullptr);
    ~LibraryViewModel() override;

    // Sources
    const std::vector<SourceItem>& sources() const override { return sources_; }
    std::size_t listedTrackCount() const override { return tracks_.size(); }
    // The first of the library tab's own folders, the selection when there is no other.
    std::optional<KestruneSupport::UUID> firstLibraryFolder() const;
    std::optional<KestruneSupport::UUID> selectedSourceID() const { return selectedSourceID_; }
    void setSelectedSourceID(std::optional<KestruneSupport::UUID> id);
    const SourceItem* source(const KestruneSupport::UUID& id) const;

    void promptAddFolder(KestruneCore::SourceKind kind = KestruneCore::SourceKind::source) override;
    // Adds a folder the caller already picked (the open panel's second half). Returns the folder's id,
    // also when it was in the library already; nothing when it could not be kept (the scan state
    // then says why).
    std::optional<KestruneSupport::UUID> addFolder(const std::string& path, KestruneCore::SourceKind kind);
    void removeSource(const KestruneSupport::UUID& id) override;
    // "Remove…": names the folder and asks first; a declined question changes nothing.
    bool promptRemoveSource(const KestruneSupport::UUID& id);
    std::optional<std::string> reviewFolderURL() override;
    void openLastScanLog();
    // The file manager and default program, for Reveal and Open.
    Desktop& desktop() { return *desktop_; }

    // Tracks
    const std::vector<KestruneCore::Track>& tracks() const { return tracks_; }
    // Replaces the whole list (re-grading is the caller's business); for the scan driver and tools.
    void setTracks(std::vector<KestruneCore::Track> tracks);
    std::optional<KestruneSupport::UUID> selectedTrackID() const { return selectedTrackID_; }
    void setSelectedTrackID(std::optional<KestruneSupport::UUID> id);
    const KestruneCore::Track* track(const KestruneSupport::UUID& id) const;

    const TrackFilter& filter() const { return filter_; }
    void setFilter(const TrackFilter& filter);
    const std::string& searchText() const { return searchText_; }
    void setSearchText(const std::string& text);

    // The rows of the table: the filter, then the search text, in list order.
    std::vector<KestruneCore::Track> visibleTracks() const;
    // The same as positions into tracks(), without copying.
    std::vector<std::size_t> visibleIndices() const;
    std::map<KestruneCore::QualityGrade, int> gradeCounts() const;
    int issueCount() const;

    // Lists the folder's stored tracks as they were stored, once they have been read off the GUI
    // thread (the list keeps what it shows until then); their re-grading under the current settings
    // and their device checks land on the next turn of the event loop, once the table has been drawn
    // (listingSettled), or at once through settleListing().
    void loadCachedTracks(const KestruneSupport::UUID& sourceID);
    // The same, unless the folder is listed already or on its way.
    void listFolder(const KestruneSupport::UUID& sourceID);
    // Blocks (running the event loop) until the listing on its way has landed (tests).
    void awaitListing();
    // Re-grades the listed tracks and checks them against the devices now, if their listing is still
    // waiting for it; nothing otherwise. Any change of a listed row lands it first.
    void settleListing();
    bool isListingSettled() const { return !listingUnsettled_; }
    // The folder whose tracks the list holds (from its last listing), and the one on its way.
    std::optional<KestruneSupport::UUID> listedSourceID() const { return listedSourceID_; }
    void setListedSourceID(std::optional<KestruneSupport::UUID> id) { listedSourceID_ = id; }
    std::optional<KestruneSupport::UUID> pendingListing() const { return pendingListing_; }
    void updateTrackFingerprint(const KestruneSupport::UUID& id,
                                const KestruneCore::FileFingerprint& fingerprint);
    void forgetTracks(const std::set<KestruneSupport::UUID>& ids) override;
    // The scan driver's in-place repairs: replace row i or append, keeping the search keys current.
    void replaceTrackAt(std::size_t index, KestruneCore::Track track);
    void appendTrack(KestruneCore::Track track);
    void publishTracks(); // one "tracks changed" for a run of replacements

    // The shared preferences and the library database; the model re-grades and re-checks its list
    // when the former change and reports the latter's faults.
    LibraryPreferences& preferences() { return *preferences_; }
    const LibraryPreferences& preferences() const { return *preferences_; }
    LibraryStore& store() { return *store_; }
    const LibraryStore& store() const { return *store_; }

    // Devices
    const std::unordered_map<KestruneSupport::UUID, KestruneCore::Compatibility>&
    compatibilityByTrackID() const {
        return compatibility_->byTrackID();
    }
    // Tracks whose container has not been probed yet are checked without it at once; the probes run
    // off the GUI thread and their results check those tracks again.
    void recomputeCompatibilityCache();
    // Waits for the container probes in flight (tests).
    void awaitContainerProbes() { compatibility_->awaitProbes(); }
    // Why a listed file could not be probed (not a regular file, a probe that stalled), if it could not.
    std::optional<std::string> unreadableReason(const KestruneCore::FileFingerprint& file) const {
        return compatibility_->unreadableReason(file);
    }

    // Scan state
    const ScanPhase& scanPhase() const override { return scanPhase_; }
    std::optional<double> scanProgressFraction() const;
    std::optional<KestruneCore::SourceKind> activeScanKind() const { return activeScanKind_; }
    double filesPerSecond() const override { return filesPerSecond_; }
    std::optional<double> estimatedSecondsRemaining() const override { return estimatedSecondsRemaining_; }
    int pendingAnalysisCount() const { return pendingAnalysisCount_; }
    const std::optional<std::string>& lastScanLogURL() const { return lastScanLogURL_; }

    void scanSelectedSource(bool forceRescan);
    void scan(const SourceItem& source, bool forceRescan) override;
    void cancelScan();
    // Blocks (running the event loop) until the running scan has ended and flushed.
    void awaitCurrentScan() override;
    void computeFingerprintsForAllTracks(
        std::optional<std::set<KestruneSupport::UUID>> limitToSourceIDs,
        std::function<void(int, int)> onProgress = {},
        std::function<void(const KestruneCore::FingerprintBackfillSummary&)> onFinished = {}) override;
    // Waits for every running fingerprint job (tests, shutdown); their ends are still delivered.
    void awaitFingerprintJobs();
    // Stops every running fingerprint job and waits for it.
    void stopFingerprintJobs();

    // The scan state as the scan driver publishes it.
    void setScanState(const ScanPhase& phase, std::optional<KestruneCore::SourceKind> kind, int pending);
    void setPendingAnalysisCount(int pending);
    void setScanSpeed(double filesPerSecond, std::optional<double> estimatedSecondsRemaining);
    void setLastScanLogURL(std::optional<std::string> url);

    // For a damaged library: moves the file (with its -wal and -shm) aside, deleting nothing, and
    // starts a new, empty library with the same folders. Returns where the old file went; throws
    // when it cannot be moved (the fault stays).
    std::filesystem::path moveDamagedLibraryAside();
    KestruneSupport::DebugLog& log() { return *env_.log; }
    const Environment& environment() const { return env_; }
    ScanDriver* scanDriver() { return scanDriver_.get(); }

    // Started by the constructor on the event loop; public so that tests can wait for it.
    void restoreSources();

    // The signals of the folders, the scans and the files that left or moved are LibraryFolders'.
signals:
    void selectedSourceIDChanged();
    void tracksChanged();
    void selectedTrackIDChanged();
    void filterChanged();
    void searchTextChanged();
    void compatibilityChanged();
    void lastScanLogURLChanged();
    // A folder's stored tracks could not be read; the message is for the user.
    void trackLoadFailed(const QString& message);
    // A file or folder could not be shown or opened: no program for it on this desktop.
    void launchFailed(const QString& message);
    // The files of the last listing from the store were checked and the missing ones dropped.
    void listedFilesChecked();
    // Re-grading changed the grades (or their notes) of listed tracks in place: the list, its order
    // and its ids are the same.
    void gradesChanged();
    // The last listing from the store has been re-graded and checked against the devices.
    void listingSettled();

private:
    // Where the running scan's tracks go in the list: nowhere while the list shows another folder.
    struct ScanListing {
        KestruneCore::SourceKind kind = KestruneCore::SourceKind::source;
        KestruneSupport::UUID sourceID;
        // A duplicate-finder scan fills the database only; the library tab's list stays as it is.
        bool affectsTrackList = true;
        // The list showed another folder during the scan: back on the scanned folder, it is read
        // again from the store when the scan ends.
        bool missedRows = false;
        std::unordered_map<KestruneSupport::UUID, std::size_t> indexByID;
        std::unordered_map<std::string, std::size_t> indexByPath;
    };

    void logLibrary(const std::string& message, const KestruneSupport::DebugLog::Fields& fields = {});
    void storeSource(const FolderBookmarks::Entry& entry, const char* caller);
    void noteStoreError(const std::exception& error) { store_->noteError(error); }
    void regradeInPlace();
    // Replaces the list without touching a listing's pending re-grading (rows only left it).
    void assignTracks(std::vector<KestruneCore::Track> tracks);
    void showListing(FolderListing listing);
    void listingFailed(const FolderListing& listing);
    void dropMissingFiles();
    void dropFinishedScanStatus();
    void applyScanUpdate(const ScanDriver::Update& update);
    bool listsScannedFolder() const;
    // Finds the listed rows again after the list was replaced or shortened.
    void indexScanListing();
    void placeScannedTrack(const ScanDriver::Update::Placement& placement);
    void refreshPlacedVerdicts(const std::vector<ScanDriver::Update::Placement>& placements);
    const std::vector<std::string>& searchKeys() const;
    bool matchesFilter(std::size_t index) const;

    Environment env_;
    std::vector<SourceItem> sources_;
    std::optional<KestruneSupport::UUID> selectedSourceID_;
    std::vector<KestruneCore::Track> tracks_;
    // One per track, lower-cased, NUL-separated; empty until a search needs them.
    mutable std::vector<std::string> searchKeys_;
    std::optional<KestruneSupport::UUID> selectedTrackID_;
    std::optional<KestruneSupport::UUID> listedSourceID_;
    TrackFilter filter_;
    std::string searchText_;
    ScanPhase scanPhase_;
    std::optional<KestruneCore::SourceKind> activeScanKind_;
    std::optional<std::string> lastScanLogURL_;
    double filesPerSecond_ = 0;
    std::optional<double> estimatedSecondsRemaining_;
    int pendingAnalysisCount_ = 0;
    std::unique_ptr<LibraryPreferences> preferences_;
    std::unique_ptr<LibraryStore> store_;
    std::unique_ptr<TrackCompatibility> compatibility_;
    std::unique_ptr<Desktop> desktop_;
    // The message of a failed read of the listed folder's tracks; a scan's end does not replace it.
    std::optional<std::string> trackLoadError_;
    // The listed tracks came from the store and are not re-graded and checked yet.
    bool listingUnsettled_ = false;
    // Counts the listings from the store: a read's or a check's answer counts only for the latest.
    std::uint64_t listingCheck_ = 0;
    // The folder whose listing is on its way (a read, or a scan's job), and the read, waited for
    // before the store closes.
    std::optional<KestruneSupport::UUID> pendingListing_;
    QFuture<void> listingRead_;
    std::unique_ptr<ScanDriver> scanDriver_;
    std::optional<ScanListing> scanListing_;
    std::vector<std::unique_ptr<
        JobWatcher<KestruneCore::FingerprintBackfillEvent, KestruneCore::FingerprintBackfill>>>
        fingerprintJobs_;
};
