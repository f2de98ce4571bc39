#include "App/Library/LibraryViewModel.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>

#include <fmt/format.h>

#include "App/Shared/OffThread.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Library/LibraryHealth.h"
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/FileErrorText.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/Unicode.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;
using KestruneSupport::UUID;

LibraryViewModel::LibraryViewModel(Environment environment, QObject* parent)
    : LibraryFolders(parent), env_(std::move(environment)) {
    if (!env_.log)
        env_.log = &KestruneSupport::DebugLog::shared();
    preferences_ = std::make_unique<LibraryPreferences>(env_.settings, env_.loadCatalog, *env_.log);
    connect(preferences_.get(), &LibraryPreferences::gradingSettingsChanged, this,
            &LibraryViewModel::regradeInPlace);
    connect(preferences_.get(), &LibraryPreferences::selectedDeviceProfileIDsChanged, this,
            &LibraryViewModel::recomputeCompatibilityCache);
    compatibility_ =
        std::make_unique<TrackCompatibility>(env_.probeContainer, env_.probeStallLimit, *env_.log);
    connect(compatibility_.get(), &TrackCompatibility::changed, this,
            &LibraryViewModel::compatibilityChanged);
    connect(compatibility_.get(), &TrackCompatibility::probed, this,
            &LibraryViewModel::recomputeCompatibilityCache);

    if (env_.runLegacyMigration)
        env_.runLegacyMigration();

    store_ = std::make_unique<LibraryStore>(env_.openDatabase, env_.databasePath, *env_.log);
    desktop_ = std::make_unique<Desktop>(env_.reveal, env_.openFile, *env_.log);
    connect(desktop_.get(), &Desktop::launchFailed, this, &LibraryViewModel::launchFailed);
    if (env_.makeScanDriver) {
        scanDriver_ = env_.makeScanDriver();
        connect(scanDriver_.get(), &ScanDriver::updated, this, &LibraryViewModel::applyScanUpdate);
        connect(scanDriver_.get(), &ScanDriver::listed, this,
                [this](const std::shared_ptr<FolderListing>& listing) { showListing(std::move(*listing)); });
        // Logs of earlier launches stay openable after a restart.
        lastScanLogURL_ = scanDriver_->lastLogURL();
    }

    QTimer::singleShot(0, this, [this] { restoreSources(); });
}

LibraryViewModel::~LibraryViewModel() {
    // Workers must be gone before the database they write to.
    listingRead_.waitForFinished();
    scanDriver_.reset();
    stopFingerprintJobs();
    compatibility_.reset();
}

void LibraryViewModel::logLibrary(const std::string& message,
                                  const KestruneSupport::DebugLog::Fields& fields) {
    env_.log->log("library", message, fields);
}

// A damaged library: nothing may hold the file while it moves.
std::filesystem::path LibraryViewModel::moveDamagedLibraryAside() {
    if (scanDriver_) {
        scanDriver_->cancelScan();
        scanDriver_->awaitCurrentScan();
    }
    scanListing_.reset();
    listingRead_.waitForFinished();
    stopFingerprintJobs();
    const std::filesystem::path movedTo = store_->moveAside([this] {
        // The new library learns the folders again; their tracks come back with the next scan.
        if (env_.bookmarks) {
            try {
                for (const auto& entry : env_.bookmarks->list(std::nullopt))
                    storeSource(entry, "moveDamagedLibraryAside");
            } catch (const std::exception& e) {
                logLibrary("moveDamagedLibraryAside: bookmarks unreadable", {{"error", e.what()}});
            }
        }
        listedSourceID_.reset();
        setTracks({});
        setScanState(ScanPhase::idle(), std::nullopt, 0);
    });
    return movedTo;
}

// MARK: Sources

// The library database keeps a row per folder for its tracks; a failed write is logged and, for a
// damaged or read-only file, becomes the library's fault.
void LibraryViewModel::storeSource(const FolderBookmarks::Entry& entry, const char* caller) {
    if (!store_->persistence())
        return;
    try {
        store_->persistence()->upsertSource(
            Source{entry.id, entry.displayName, entry.bookmarkData, entry.addedAt, std::nullopt, entry.kind});
    } catch (const std::exception& e) {
        logLibrary(std::string(caller) + ": DB source upsert FAILED",
                   {{"source_id", entry.id.uuidString()}, {"error", e.what()}});
        noteStoreError(e);
    }
}

std::optional<UUID> LibraryViewModel::firstLibraryFolder() const {
    for (const auto& s : sources_)
        if (s.kind == SourceKind::source)
            return s.id;
    return std::nullopt;
}

const SourceItem* LibraryViewModel::source(const UUID& id) const {
    for (const auto& s : sources_)
        if (s.id == id)
            return &s;
    return nullptr;
}

void LibraryViewModel::setSelectedSourceID(std::optional<UUID> id) {
    if (id == selectedSourceID_)
        return;
    selectedSourceID_ = id;
    dropFinishedScanStatus();
    emit selectedSourceIDChanged();
}

// The status strip speaks of the listed folder: another folder's finished scan is not this one's.
void LibraryViewModel::dropFinishedScanStatus() {
    if (scanPhase_.kind != ScanPhase::Kind::idle && !isScanning())
        setScanState(ScanPhase::idle(), std::nullopt, 0);
}

void LibraryViewModel::restoreSources() {
    if (!env_.bookmarks)
        return;
    bool changed = false;
    for (SourceKind kind : {SourceKind::source, SourceKind::duplicateSource}) {
        std::vector<FolderBookmarks::Entry> entries;
        try {
            entries = env_.bookmarks->list(kind);
        } catch (const std::exception& e) {
            logLibrary("restoreSources: bookmarks unreadable",
                       {{"kind", toString(kind)}, {"error", e.what()}});
            continue;
        }
        for (const auto& entry : entries) {
            FolderBookmarks::Resolved resolved;
            try {
                resolved = env_.bookmarks->resolve(entry.id);
            } catch (const std::exception& e) {
                // Kept for the next launch: the folder may come back.
                logLibrary("restoreSources: folder not found",
                           {{"source_id", entry.id.uuidString()}, {"error", e.what()}});
                continue;
            }
            storeSource(entry, "restoreSources");
            sources_.push_back(SourceItem{entry.id, entry.displayName, resolved.path, kind});
            changed = true;
        }
    }
    if (changed)
        emit sourcesChanged();
    if (!selectedSourceID_)
        setSelectedSourceID(firstLibraryFolder());
    // The sidebar may already have listed the folder when the selection was set.
    if (selectedSourceID_)
        listFolder(*selectedSourceID_);
}

void LibraryViewModel::promptAddFolder(SourceKind kind) {
    logLibrary("promptAddFolder begin", {{"kind", toString(kind)}});
    std::optional<std::string> picked;
    if (env_.pickFolder)
        picked = env_.pickFolder(tr("Add Folder"), tr("Choose a music folder to scan."));
    if (!picked || picked->empty()) {
        logLibrary("promptAddFolder: user cancelled");
        return;
    }
    addFolder(*picked, kind);
}

std::optional<UUID> LibraryViewModel::addFolder(const std::string& path, SourceKind kind) {
    const std::string key = sameFolderKey(path);
    for (const auto& s : sources_) {
        if (s.kind == kind && sameFolderKey(s.path) == key) {
            logLibrary("promptAddFolder: duplicate path, reusing existing",
                       {{"kind", toString(kind)},
                        {"path", KestruneSupport::storedPathText(path)},
                        {"existing_source_id", s.id.uuidString()}});
            return s.id;
        }
    }
    if (!env_.bookmarks) {
        setScanState(ScanPhase::failed("Could not save folder bookmark: no bookmark store"), activeScanKind_,
                     pendingAnalysisCount_);
        return std::nullopt;
    }
    FolderBookmarks::Entry entry;
    try {
        entry = env_.bookmarks->add(path, kind);
    } catch (const std::exception& e) {
        const auto* file = dynamic_cast<const KestruneSupport::FileOpError*>(&e);
        setScanState(ScanPhase::failed("Could not save folder bookmark: " +
                                       (file ? KestruneSupport::fileErrorSummary(file->errorNumber())
                                             : std::string("the details are in the debug log")) +
                                       "."),
                     activeScanKind_, pendingAnalysisCount_);
        logLibrary("promptAddFolder: bookmark save failed", {{"error", e.what()}});
        return std::nullopt;
    }
    storeSource(entry, "promptAddFolder");
    sources_.push_back(SourceItem{entry.id, entry.displayName, path, kind});
    emit sourcesChanged();
    logLibrary("promptAddFolder: added", {{"kind", toString(kind)},
                                          {"path", KestruneSupport::storedPathText(path)},
                                          {"source_id", entry.id.uuidString()}});
    // The Duplicates tab's folders are not listed in the library tab, so never its selection.
    if (!selectedSourceID_ && kind == SourceKind::source)
        setSelectedSourceID(entry.id);
    return entry.id;
}

void LibraryViewModel::removeSource(const UUID& id) {
    // A running scan of this folder would write rows after the folder's rows are gone.
    if (scanDriver_ && scanDriver_->activeSourceID() == id) {
        if (isScanning())
            cancelScan();
        awaitCurrentScan(); // a finished scan may still be writing its last batch
    }
    const auto before = sources_.size();
    std::erase_if(sources_, [&](const SourceItem& s) { return s.id == id; });
    if (listedSourceID_ == id || pendingListing_ == id) {
        listedSourceID_.reset();
        setTracks({});
        recomputeCompatibilityCache();
    }
    dropFinishedScanStatus();
    if (sources_.size() != before)
        emit sourcesChanged();
    if (selectedSourceID_ == id)
        setSelectedSourceID(firstLibraryFolder());
    if (env_.bookmarks) {
        try {
            env_.bookmarks->remove(id);
        } catch (const std::exception& e) {
            logLibrary("removeSource: bookmark removal FAILED",
                       {{"source_id", id.uuidString()}, {"error", e.what()}});
        }
    }
    if (store_->persistence()) {
        try {
            store_->persistence()->deleteSource(id);
        } catch (const std::exception& e) {
            logLibrary("removeSource: DB source delete FAILED",
                       {{"source_id", id.uuidString()}, {"error", e.what()}});
            noteStoreError(e);
        }
    }
}

bool LibraryViewModel::promptRemoveSource(const UUID& id) {
    const SourceItem* item = source(id);
    if (!item)
        return false;
    const QString name = QString::fromStdString(item->displayName);
    const bool confirmed =
        env_.confirm &&
        env_.confirm(tr("Remove \u201C%1\u201D?").arg(name),
                     tr("The folder \u201C%1\u201D and the analysis of its tracks are removed "
                        "from the library. The files on disk are not touched.")
                         .arg(QString::fromStdString(item->path)),
                     tr("Remove"));
    if (!confirmed) {
        logLibrary("removeSource: declined", {{"source_id", id.uuidString()}});
        return false;
    }
    removeSource(id);
    return true;
}

std::optional<std::string> LibraryViewModel::reviewFolderURL() {
    return pickReviewFolder(env_.bookmarks.get(), env_.pickFolder, *env_.log);
}

void LibraryViewModel::openLastScanLog() {
    if (lastScanLogURL_)
        desktop_->open(*lastScanLogURL_);
}

// MARK: Tracks

void LibraryViewModel::setTracks(std::vector<Track> tracks) {
    // A list from elsewhere is shown as given: a listing's pending re-grading is not for it, nor is
    // the listing on its way.
    listingUnsettled_ = false;
    if (std::exchange(pendingListing_, std::nullopt))
        ++listingCheck_;
    assignTracks(std::move(tracks));
}

void LibraryViewModel::assignTracks(std::vector<Track> tracks) {
    tracks_ = std::move(tracks);
    searchKeys_.clear();
    indexScanListing();
    emit tracksChanged();
}

void LibraryViewModel::replaceTrackAt(std::size_t index, Track track) {
    // The stored rows are graded before a row replaces one of them, as if graded when listed.
    settleListing();
    if (index >= tracks_.size())
        return;
    if (index < searchKeys_.size())
        searchKeys_[index] = trackSearchKey(track);
    tracks_[index] = std::move(track);
}

void LibraryViewModel::appendTrack(Track track) {
    settleListing();
    if (searchKeys_.size() == tracks_.size() && !tracks_.empty())
        searchKeys_.push_back(trackSearchKey(track));
    tracks_.push_back(std::move(track));
}

// The search keys are made when the first search needs them, not while the list is shown.
const std::vector<std::string>& LibraryViewModel::searchKeys() const {
    if (searchKeys_.size() != tracks_.size()) {
        searchKeys_.clear();
        searchKeys_.reserve(tracks_.size());
        for (const auto& t : tracks_)
            searchKeys_.push_back(trackSearchKey(t));
    }
    return searchKeys_;
}

void LibraryViewModel::publishTracks() {
    emit tracksChanged();
}

const Track* LibraryViewModel::track(const UUID& id) const {
    for (const auto& t : tracks_)
        if (t.id == id)
            return &t;
    return nullptr;
}

namespace {
// A row the search or the filter hides is no longer selected: the inspector shows what the
// table shows.
void dropHiddenSelection(LibraryViewModel& library) {
    const auto selected = library.selectedTrackID();
    if (!selected)
        return;
    for (std::size_t i : library.visibleIndices())
        if (library.tracks()[i].id == *selected)
            return;
    library.setSelectedTrackID(std::nullopt);
}
} // namespace

void LibraryViewModel::setSelectedTrackID(std::optional<UUID> id) {
    if (id == selectedTrackID_)
        return;
    selectedTrackID_ = id;
    emit selectedTrackIDChanged();
}

void LibraryViewModel::setFilter(const TrackFilter& filter) {
    filter_ = filter;
    emit filterChanged();
    dropHiddenSelection(*this);
}

void LibraryViewModel::setSearchText(const std::string& text) {
    if (text == searchText_)
        return;
    searchText_ = text;
    emit searchTextChanged();
    dropHiddenSelection(*this);
}

bool LibraryViewModel::matchesFilter(std::size_t i) const {
    return filter_.matches(tracks_[i], compatibility_->byTrackID());
}

std::vector<std::size_t> LibraryViewModel::visibleIndices() const {
    std::vector<std::size_t> out;
    out.reserve(tracks_.size());
    const std::string needle = searchText_.empty() ? std::string() : KestruneSupport::lowercased(searchText_);
    const std::vector<std::string>* keys = needle.empty() ? nullptr : &searchKeys();
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (!matchesFilter(i))
            continue;
        if (keys && (*keys)[i].find(needle) == std::string::npos)
            continue;
        out.push_back(i);
    }
    return out;
}

std::vector<Track> LibraryViewModel::visibleTracks() const {
    std::vector<Track> out;
    for (std::size_t i : visibleIndices())
        out.push_back(tracks_[i]);
    return out;
}

std::map<QualityGrade, int> LibraryViewModel::gradeCounts() const {
    return ::gradeCounts(tracks_);
}

int LibraryViewModel::issueCount() const {
    return static_cast<int>(std::count_if(tracks_.begin(), tracks_.end(), hasIssue));
}

void LibraryViewModel::listFolder(const UUID& sourceID) {
    if ((pendingListing_ ? pendingListing_ : listedSourceID_) != sourceID)
        loadCachedTracks(sourceID);
}

// Reading 50,000 stored tracks takes longer than a frame: the read runs off the GUI thread and the
// list keeps what it shows until it lands.
void LibraryViewModel::loadCachedTracks(const UUID& sourceID) {
    PersistenceController* store = store_->persistence();
    if (!store)
        return;
    const std::uint64_t listing = ++listingCheck_;
    pendingListing_ = sourceID;
    listingRead_ = QFuture<void>(runOffThread(
        this,
        [store, sourceID, listing] {
            return std::make_shared<FolderListing>(readFolderListing(*store, sourceID, listing, false));
        },
        [this](const std::shared_ptr<FolderListing>& read) { showListing(std::move(*read)); }));
}

// One pass of the event loop at a time: the listing lands before the re-grading it schedules.
void LibraryViewModel::awaitListing() {
    while (pendingListing_) {
        listingRead_.waitForFinished();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// A newer listing makes an older one moot.
void LibraryViewModel::showListing(FolderListing listing) {
    if (listing.number != listingCheck_)
        return;
    pendingListing_.reset();
    if (listing.error) {
        listingFailed(listing);
        return;
    }
    trackLoadError_.reset();
    listedSourceID_ = listing.sourceID;
    setTracks(std::move(listing.tracks));
    listingUnsettled_ = true;
    // The table shows the stored values first; a newer listing settles itself, this turn finds
    // nothing left to do.
    QTimer::singleShot(0, this, [this] { settleListing(); });
    if (!listing.filesChecked) {
        dropMissingFiles();
        return;
    }
    if (listing.missing.empty())
        return;
    logLibrary("listed files missing, dropped from the list",
               {{"count", std::to_string(listing.missing.size())}});
    compatibility_->forget(listing.missing);
    if (selectedTrackID_ && listing.missing.contains(*selectedTrackID_))
        setSelectedTrackID(std::nullopt);
    emit compatibilityChanged();
    emit tracksLeft(listing.missing);
}

// Shown as an error, never as an empty folder; the list keeps what it showed. A scan of the folder
// goes on (without listing its stored rows) and ends with the error.
void LibraryViewModel::listingFailed(const FolderListing& listing) {
    try {
        std::rethrow_exception(listing.error);
    } catch (const std::exception& e) {
        logLibrary("loadCachedTracks FAILED",
                   {{"source_id", listing.sourceID.uuidString()}, {"error", e.what()}});
        noteStoreError(e);
        const QString message =
            tr("Could not read the folder's tracks: %1.").arg(QString::fromStdString(storeFailureSummary(e)));
        trackLoadError_ = message.toStdString();
        if (!isScanning())
            setScanState(ScanPhase::failed(message.toStdString()), activeScanKind_, pendingAnalysisCount_);
        emit trackLoadFailed(message);
    }
}

// The stored grades were given under the settings of their scan; the current settings may grade
// differently. Re-grading and the device checks of 100,000 tracks take longer than drawing them, so
// they follow the drawn table; the rows change in place, which keeps the selection and the scroll.
void LibraryViewModel::settleListing() {
    if (!std::exchange(listingUnsettled_, false))
        return;
    bool regraded = false;
    for (Track& t : tracks_) {
        const std::optional<QualityGrade> grade = t.grade;
        const bool transcodeSuspected = t.transcodeSuspected;
        const std::vector<std::string> notes = std::move(t.qualityNotes);
        Grader::apply(t, preferences_->gradingSettings());
        regraded = regraded || t.grade != grade || t.transcodeSuspected != transcodeSuspected ||
                   t.qualityNotes != notes;
    }
    if (regraded)
        emit gradesChanged();
    recomputeCompatibilityCache();
    emit listingSettled();
}

// Looking at 100,000 files takes longer than showing them, so the list is shown from the store and
// the files are checked afterwards, off the GUI thread, once the event loop has drawn the table. A
// file gone since it was stored then leaves the list, as if it had never been listed. A newer listing
// makes an older check's answer moot.
void LibraryViewModel::dropMissingFiles() {
    const std::uint64_t listing = ++listingCheck_;
    // The paths are copied for the worker then too, not while the table waits; a listing that came
    // since has a check of its own, and this one is not started.
    QTimer::singleShot(0, this, [this, listing] {
        if (listing != listingCheck_)
            return;
        runOffThread(
            this, [files = listedFiles(tracks_)] { return missingFiles(files); },
            [this, listing](const ListedFiles& lookedFor) {
                if (listing != listingCheck_)
                    return;
                const std::set<UUID> missing = stillListedAt(tracks_, lookedFor);
                if (!missing.empty())
                    logLibrary("listed files missing, dropped from the list",
                               {{"count", std::to_string(missing.size())}});
                forgetTracks(missing);
                emit listedFilesChecked();
            });
    });
}

void LibraryViewModel::updateTrackFingerprint(const UUID& id, const FileFingerprint& fingerprint) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (tracks_[i].id == id) {
            Track copy = tracks_[i];
            copy.fingerprint = fingerprint;
            replaceTrackAt(i, std::move(copy));
            emit tracksChanged();
            break;
        }
    }
    // Other lists may show the file though this folder's list does not.
    emit trackFileRenamed(id, fingerprint);
}

void LibraryViewModel::forgetTracks(const std::set<UUID>& ids) {
    if (ids.empty())
        return;
    std::vector<Track> kept;
    kept.reserve(tracks_.size());
    for (auto& t : tracks_)
        if (!ids.contains(t.id))
            kept.push_back(std::move(t));
    compatibility_->forget(ids);
    if (selectedTrackID_ && ids.contains(*selectedTrackID_))
        setSelectedTrackID(std::nullopt);
    assignTracks(std::move(kept));
    emit compatibilityChanged();
    // Other lists may show the files though this folder's list does not.
    emit tracksLeft(ids);
}

// MARK: Grading and devices

void LibraryViewModel::regradeInPlace() {
    const bool settlesListing = listingUnsettled_;
    std::vector<Track> regraded = tracks_;
    for (auto& t : regraded)
        Grader::apply(t, preferences_->gradingSettings());
    listingUnsettled_ = false;
    assignTracks(std::move(regraded));
    recomputeCompatibilityCache();
    if (settlesListing)
        emit listingSettled();
}

void LibraryViewModel::recomputeCompatibilityCache() {
    compatibility_->recompute(tracks_, preferences_->selectedProfiles());
}

// MARK: Scan state

std::optional<double> LibraryViewModel::scanProgressFraction() const {
    if (scanPhase_.kind != ScanPhase::Kind::scanning || !scanPhase_.total || *scanPhase_.total <= 0)
        return std::nullopt;
    return static_cast<double>(scanPhase_.processed) / static_cast<double>(*scanPhase_.total);
}

void LibraryViewModel::setScanState(const ScanPhase& phase, std::optional<SourceKind> kind, int pending) {
    scanPhase_ = phase;
    activeScanKind_ = kind;
    pendingAnalysisCount_ = pending;
    emit scanStateChanged();
}

void LibraryViewModel::setPendingAnalysisCount(int pending) {
    pendingAnalysisCount_ = pending;
    emit scanStateChanged();
}

void LibraryViewModel::setScanSpeed(double fps, std::optional<double> eta) {
    filesPerSecond_ = fps;
    estimatedSecondsRemaining_ = eta;
    emit scanStateChanged();
}

void LibraryViewModel::setLastScanLogURL(std::optional<std::string> url) {
    lastScanLogURL_ = std::move(url);
    emit lastScanLogURLChanged();
}

void LibraryViewModel::scanSelectedSource(bool forceRescan) {
    if (!selectedSourceID_)
        return;
    // Scan and Force Rescan (Ctrl+R, Ctrl+Shift+R) on the folder being scanned leave the scan
    // running: starting it again would throw away what it has done. Cancel stops it.
    if (isScanning() && scanDriver_ && scanDriver_->activeSourceID() == selectedSourceID_)
        return;
    if (const SourceItem* s = source(*selectedSourceID_))
        scan(*s, forceRescan);
}

void LibraryViewModel::scan(const SourceItem& source, bool forceRescan) {
    if (!scanDriver_)
        return;
    logLibrary("scan begin", {{"source_id", source.id.uuidString()},
                              {"source_name", source.displayName},
                              {"source_url", source.path},
                              {"source_kind", toString(source.kind)},
                              {"forceRescan", forceRescan ? "true" : "false"},
                              {"fingerprintEnabled",
                               preferences_->gradingSettings().fingerprintEnabled ? "true" : "false"}});
    cancelScan();

    ScanListing listing;
    listing.kind = source.kind;
    listing.sourceID = source.id;
    listing.affectsTrackList = source.kind != SourceKind::duplicateSource;
    setScanState(ScanPhase::scanning(0, std::nullopt), source.kind, 0);
    ScanDriver::Scan scan{source,   forceRescan, preferences_->gradingSettings(), store_->persistence(),
                          env_.log, std::nullopt};
    // A forced rescan lists the stored rows too: it differs only in giving the scanner no cache, so
    // that a rescan stopped half-way still lists every track, the rows not reached as stored. The
    // scan's rows are placed by index into the list, which must not shrink under them: the job checks
    // the files before it hands the listing over.
    if (listing.affectsTrackList && scan.store) {
        scan.listing = ++listingCheck_;
        pendingListing_ = source.id;
    }
    scanListing_ = std::move(listing);
    if (!pendingListing_)
        indexScanListing();
    scanDriver_->scan(std::move(scan));
}

void LibraryViewModel::cancelScan() {
    if (!scanDriver_ || !scanDriver_->hasScan())
        return;
    logLibrary("cancelScan: user requested cancel");
    scanDriver_->cancelScan();
    scanListing_.reset();
    setScanState(ScanPhase::cancelled(), std::nullopt, 0);
}

// Not while a listing is on its way: the list it replaces is about to go.
bool LibraryViewModel::listsScannedFolder() const {
    return scanListing_ && scanListing_->affectsTrackList && !pendingListing_ &&
           listedSourceID_ == scanListing_->sourceID;
}

void LibraryViewModel::indexScanListing() {
    if (!scanListing_)
        return;
    scanListing_->indexByID.clear();
    scanListing_->indexByPath.clear();
    if (!listsScannedFolder()) {
        // What the scan places meanwhile, and what it placed but has not stored yet, is missed.
        scanListing_->missedRows = scanListing_->affectsTrackList;
        return;
    }
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        scanListing_->indexByID[tracks_[i].id] = i;
        scanListing_->indexByPath[tracks_[i].fingerprint.absolutePath] = i;
    }
}

// The window's half of a scan step, for the current scan. Its rows go into the list only while the
// list is the scanned folder's: the table always shows the selected folder.
void LibraryViewModel::applyScanUpdate(const ScanDriver::Update& update) {
    if (!scanListing_)
        return;
    if (!update.placements.empty() && listsScannedFolder()) {
        for (const auto& placement : update.placements)
            placeScannedTrack(placement);
        refreshPlacedVerdicts(update.placements);
        publishTracks();
    } else if (!update.placements.empty() && pendingListing_) {
        scanListing_->missedRows = scanListing_->affectsTrackList;
    }
    // Everything the scan recorded is in the store by its end.
    if (update.endsScan && scanListing_->missedRows &&
        (pendingListing_ ? pendingListing_ : listedSourceID_) == scanListing_->sourceID)
        loadCachedTracks(scanListing_->sourceID);
    if (update.phase) {
        ScanPhase phase = *update.phase;
        // A failed read of the folder's stored tracks stays on screen: the scan could not use them.
        if (update.endsScan && trackLoadError_ && phase.kind == ScanPhase::Kind::completed)
            phase = ScanPhase::failed(*trackLoadError_);
        if (update.endsScan && phase.summary.notSaved > 0)
            logLibrary("scan results not saved", {{"count", fmt::format("{}", phase.summary.notSaved)},
                                                  {"reason", phase.summary.notSavedReason}});
        setScanState(phase, update.endsScan ? std::nullopt : std::optional(scanListing_->kind),
                     update.pending);
    } else if (update.pendingUpdate)
        setPendingAnalysisCount(*update.pendingUpdate);
    if (update.speed)
        setScanSpeed(update.speed->first, update.speed->second);
    if (update.logURL)
        setLastScanLogURL(*update.logURL);
    if (update.recomputeCompatibility)
        recomputeCompatibilityCache();
}

// A placed row's verdict follows its new values at once: none while it is being analysed, its own
// once it is, never the stored row's verdict it replaced.
void LibraryViewModel::refreshPlacedVerdicts(const std::vector<ScanDriver::Update::Placement>& placements) {
    const auto profiles = preferences_->selectedProfiles();
    if (profiles.empty())
        return;
    for (const auto& placement : placements) {
        auto at = scanListing_->indexByPath.find(placement.track.fingerprint.absolutePath);
        if (at != scanListing_->indexByPath.end() && at->second < tracks_.size())
            compatibility_->update(tracks_[at->second], profiles);
    }
    emit compatibilityChanged();
}

// A file's early row goes where its path is listed; a finished track where its id is, else where its
// path is. Anything else is appended; an index beyond the list (which was replaced meanwhile) is
// never used.
void LibraryViewModel::placeScannedTrack(const ScanDriver::Update::Placement& placement) {
    ScanListing& listing = *scanListing_;
    const Track& track = placement.track;
    const std::string& path = track.fingerprint.absolutePath;
    const std::size_t count = tracks_.size();
    if (placement.idFirst) {
        if (auto it = listing.indexByID.find(track.id); it != listing.indexByID.end() && it->second < count) {
            replaceTrackAt(it->second, track);
            return;
        }
    }
    if (auto it = listing.indexByPath.find(path); it != listing.indexByPath.end() && it->second < count) {
        listing.indexByID[track.id] = it->second;
        replaceTrackAt(it->second, track);
        return;
    }
    listing.indexByID[track.id] = count;
    listing.indexByPath[path] = count;
    appendTrack(track);
}

void LibraryViewModel::awaitCurrentScan() {
    if (scanDriver_)
        scanDriver_->awaitCurrentScan();
}
