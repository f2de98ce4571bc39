#include "App/Library/LibraryViewModel.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QTimer>
#include <QVariant>

#include <fmt/format.h>

#include "App/Shared/OffThread.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"
#include "KestruneCore/Support/AppIdentity.h"
#include "KestruneCore/Support/FileOps.h"
#include "KestruneCore/Support/Unicode.h"

using namespace KestruneCore;

namespace {

// The id and path of each listed track, for a check of its file off the GUI thread.
using ListedFiles = std::vector<std::pair<UUID, std::string>>;

ListedFiles listedFiles(const std::vector<Track>& tracks) {
    ListedFiles files;
    files.reserve(tracks.size());
    for (const Track& t : tracks)
        files.emplace_back(t.id, t.fingerprint.absolutePath);
    return files;
}

std::set<UUID> missingFiles(const ListedFiles& files) {
    const std::vector<bool> exists =
        filesExist(files.size(), [&](std::size_t i) -> const std::string& { return files[i].second; });
    std::set<UUID> missing;
    for (std::size_t i = 0; i < exists.size(); ++i)
        if (!exists[i])
            missing.insert(files[i].first);
    return missing;
}

std::string kindName(SourceKind kind) {
    return toString(kind);
}

std::string sameFolderKey(std::string path) {
    // Standardised folder paths compare without a trailing separator.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A row not analysed yet (an early row of a running scan) has no verdict until it is.
bool isAnalysed(const Track& t) {
    return t.grade || t.failureReason;
}

Compatibility verdict(const Track& t, ContainerKind probed, const std::vector<DeviceProfile>& profiles) {
    // A file the analysis could not read is no file to take to the booth, whatever its header
    // says; the badge gives the failure's own reason.
    if (t.failureReason)
        return Compatibility{false, {IncompatReason::unparseable()}};
    return DeviceCompatibilityChecker::check(t, probed, profiles);
}

} // namespace

LibraryViewModel::LibraryViewModel(Environment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
    if (!env_.log)
        env_.log = &DebugLog::shared();
    // A catalogue that cannot be loaded is logged and shown in Settings; it is never
    // replaced silently by an empty one.
    try {
        deviceCatalog_ = env_.loadCatalog ? env_.loadCatalog() : DeviceProfileCatalog::loadBundled();
    } catch (const std::exception& e) {
        deviceCatalogError_ = e.what();
        logLVM("device catalogue failed to load", {{"error", e.what()}});
    }

    if (auto stored = env_.settings ? env_.settings->stringList(kSelectedDeviceProfileIDsKey) : std::nullopt)
        selectedDeviceProfileIDs_ = std::set<std::string>(stored->begin(), stored->end());
    else
        selectedDeviceProfileIDs_ = {kDefaultDeviceProfileID};
    restoreStoredPreferences();

    if (env_.runLegacyMigration)
        env_.runLegacyMigration();

    openLibrary();
    if (env_.makeScanDriver) {
        scanDriver_ = env_.makeScanDriver();
        connect(scanDriver_.get(), &ScanDriver::updated, this, &LibraryViewModel::applyScanUpdate);
        // Logs of earlier launches stay openable after a restart.
        lastScanLogURL_ = scanDriver_->lastLogURL();
    }

    QTimer::singleShot(0, this, [this] { restoreSources(); });
}

LibraryViewModel::~LibraryViewModel() {
    // Workers must be gone before the database they write to.
    scanDriver_.reset();
    for (auto& job : fingerprintJobs_)
        job->stop();
    awaitFingerprintJobs();
    // The probe jobs stop with their watchers; a read stuck on a hung mount is left to its thread.
    probeJobs_.clear();
}

void LibraryViewModel::logLVM(const std::string& message, const DebugLog::Fields& fields) {
    env_.log->log("LVM", message, fields);
}

std::vector<double> LibraryViewModel::beatGrid(const Track& track) {
    if (!track.beats.empty() || !persistence_)
        return track.beats;
    try {
        return persistence_->beatGrid(track.id);
    } catch (const std::exception& e) {
        logLVM("beat grid read failed", {{"track_id", track.id.uuidString()}, {"error", e.what()}});
        return {};
    }
}

// MARK: The library file

// The program keeps running without a library database, and says so in the window.
void LibraryViewModel::openLibrary() {
    if (!env_.openDatabase)
        return;
    try {
        persistence_ = env_.openDatabase();
    } catch (const std::exception& e) {
        logLVM("library database could not be opened",
               {{"error", e.what()}, {"path", env_.databasePath.string()}});
        persistence_.reset();
        setLibraryFault(LibraryFault{libraryFaultKind(e), e.what(), env_.databasePath});
        return;
    }
    try {
        if (persistence_->isReadOnly()) {
            logLVM("library database is read-only", {{"path", persistence_->databaseURL().string()}});
            setLibraryFault(LibraryFault{LibraryFault::Kind::readOnly, "nothing can be written to it",
                                         persistence_->databaseURL()});
            return;
        }
    } catch (const std::exception& e) {
        noteStoreError(e);
        return;
    }
    setLibraryFault(std::nullopt);
}

void LibraryViewModel::setLibraryFault(std::optional<LibraryFault> fault) {
    if (fault == libraryFault_)
        return;
    libraryFault_ = std::move(fault);
    emit libraryFaultChanged();
}

void LibraryViewModel::noteStoreError(const std::exception& error) {
    const LibraryFault::Kind kind = libraryFaultKind(error);
    if (kind != LibraryFault::Kind::damaged && kind != LibraryFault::Kind::readOnly)
        return;
    // A damaged file outranks a read-only one: only the former is offered to be moved aside.
    if (libraryFault_ && libraryFault_->kind == LibraryFault::Kind::damaged)
        return;
    const std::filesystem::path path = persistence_ ? persistence_->databaseURL() : env_.databasePath;
    logLVM("library database fault", {{"error", error.what()}, {"path", path.string()}});
    setLibraryFault(LibraryFault{kind, error.what(), path});
}

void LibraryViewModel::checkLibraryInBackground() {
    if (!persistence_ || libraryCheckRunning_)
        return;
    libraryCheckRunning_ = true;
    runOffThread(
        this,
        [store = persistence_.get()]() -> std::string {
            try {
                std::string joined;
                for (const auto& finding : store->quickCheck())
                    joined += (joined.empty() ? "" : "; ") + finding;
                return joined;
            } catch (const DatabaseError& e) {
                if (libraryFaultKind(e) == LibraryFault::Kind::damaged)
                    return e.what();
                return {};
            } catch (const std::exception&) {
                // Busy or unreadable for another reason: the check proves nothing either way.
                return {};
            }
        },
        [this](const std::string& findings) {
            libraryCheckRunning_ = false;
            if (findings.empty())
                return;
            logLVM("library database failed its quick check", {{"findings", findings}});
            setLibraryFault(LibraryFault{LibraryFault::Kind::damaged, findings, persistence_->databaseURL()});
        });
}

void LibraryViewModel::awaitLibraryCheck() {
    while (libraryCheckRunning_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

std::filesystem::path LibraryViewModel::moveDamagedLibraryAside() {
    const std::filesystem::path path = persistence_ ? persistence_->databaseURL() : env_.databasePath;
    // Nothing may hold the file while it moves.
    if (scanDriver_) {
        scanDriver_->cancelScan();
        scanDriver_->awaitCurrentScan();
    }
    scanListing_.reset();
    for (auto& job : fingerprintJobs_)
        job->stop();
    awaitFingerprintJobs();
    // The quick check reads the file too: it ends first (the store answers it, no user file).
    awaitLibraryCheck();
    // The other tabs' refreshes, moves and undos end here too.
    emit storeClosing();
    persistence_.reset();
    std::filesystem::path movedTo;
    try {
        movedTo = moveDatabaseAside(path);
    } catch (const std::exception& e) {
        logLVM("library database could not be moved aside", {{"error", e.what()}, {"path", path.string()}});
        openLibrary();
        emit storeOpened();
        throw;
    }
    logLVM("library database moved aside", {{"from", path.string()}, {"to", movedTo.string()}});
    libraryFault_.reset();
    openLibrary();
    emit libraryFaultChanged();
    // The new library learns the folders again; their tracks come back with the next scan.
    if (persistence_ && env_.bookmarks) {
        try {
            for (const auto& entry : env_.bookmarks->list(std::nullopt))
                persistence_->upsertSource(Source{entry.id, entry.displayName, entry.bookmarkData,
                                                  entry.addedAt, std::nullopt, entry.kind});
        } catch (const std::exception& e) {
            logLVM("moveDamagedLibraryAside: DB source upsert FAILED", {{"error", e.what()}});
        }
    }
    listedSourceID_.reset();
    setTracks({});
    setScanState(ScanPhase::idle(), std::nullopt, 0);
    emit storeOpened();
    return movedTo;
}

// MARK: Sources

std::vector<SourceItem> LibraryViewModel::sonmiraSources() const {
    std::vector<SourceItem> out;
    std::copy_if(sources_.begin(), sources_.end(), std::back_inserter(out),
                 [](const SourceItem& s) { return s.kind == SourceKind::source; });
    return out;
}

std::vector<SourceItem> LibraryViewModel::duplicateFinderSources() const {
    std::vector<SourceItem> out;
    std::copy_if(sources_.begin(), sources_.end(), std::back_inserter(out),
                 [](const SourceItem& s) { return s.kind == SourceKind::duplicateSource; });
    return out;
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
            logLVM("restoreSources: bookmarks unreadable", {{"kind", kindName(kind)}, {"error", e.what()}});
            continue;
        }
        for (const auto& entry : entries) {
            FolderBookmarks::Resolved resolved;
            try {
                resolved = env_.bookmarks->resolve(entry.id);
            } catch (const std::exception& e) {
                // Kept for the next launch: the folder may come back.
                logLVM("restoreSources: folder not found",
                       {{"source_id", entry.id.uuidString()}, {"error", e.what()}});
                continue;
            }
            if (persistence_) {
                try {
                    persistence_->upsertSource(Source{entry.id, entry.displayName, entry.bookmarkData,
                                                      entry.addedAt, std::nullopt, kind});
                } catch (const std::exception& e) {
                    logLVM("restoreSources: DB source upsert FAILED",
                           {{"source_id", entry.id.uuidString()}, {"error", e.what()}});
                    noteStoreError(e);
                }
            }
            sources_.push_back(SourceItem{entry.id, entry.displayName, resolved.path, kind});
            changed = true;
        }
    }
    if (changed)
        emit sourcesChanged();
    if (!selectedSourceID_ && !sources_.empty())
        setSelectedSourceID(sources_.front().id);
    // The sidebar may already have loaded the folder when the selection was set.
    if (selectedSourceID_ && listedSourceID_ != selectedSourceID_)
        loadCachedTracks(*selectedSourceID_);
}

void LibraryViewModel::promptAddFolder(SourceKind kind) {
    logLVM("promptAddFolder begin", {{"kind", kindName(kind)}});
    std::optional<std::string> picked;
    if (env_.pickFolder)
        picked = env_.pickFolder(tr("Add Folder"), tr("Choose a music folder to scan."));
    if (!picked || picked->empty()) {
        logLVM("promptAddFolder: user cancelled");
        return;
    }
    addFolder(*picked, kind);
}

void LibraryViewModel::addFolder(const std::string& path, SourceKind kind) {
    const std::string key = sameFolderKey(path);
    for (const auto& s : sources_) {
        if (s.kind == kind && sameFolderKey(s.path) == key) {
            logLVM("promptAddFolder: duplicate path, reusing existing",
                   {{"kind", kindName(kind)}, {"path", path}, {"existing_source_id", s.id.uuidString()}});
            return;
        }
    }
    if (!env_.bookmarks) {
        setScanState(ScanPhase::failed("Could not save folder bookmark: no bookmark store"), activeScanKind_,
                     pendingAnalysisCount_);
        return;
    }
    FolderBookmarks::Entry entry;
    try {
        entry = env_.bookmarks->add(path, kind);
    } catch (const std::exception& e) {
        setScanState(ScanPhase::failed(std::string("Could not save folder bookmark: ") + e.what()),
                     activeScanKind_, pendingAnalysisCount_);
        logLVM("promptAddFolder: bookmark save failed", {{"error", e.what()}});
        return;
    }
    if (persistence_) {
        try {
            persistence_->upsertSource(
                Source{entry.id, entry.displayName, entry.bookmarkData, entry.addedAt, std::nullopt, kind});
            logLVM("promptAddFolder: source upserted in DB", {{"source_id", entry.id.uuidString()}});
        } catch (const std::exception& e) {
            logLVM("promptAddFolder: DB source upsert FAILED",
                   {{"source_id", entry.id.uuidString()}, {"error", e.what()}});
            noteStoreError(e);
        }
    }
    sources_.push_back(SourceItem{entry.id, entry.displayName, path, kind});
    emit sourcesChanged();
    logLVM("promptAddFolder: added",
           {{"kind", kindName(kind)}, {"path", path}, {"source_id", entry.id.uuidString()}});
    if (!selectedSourceID_)
        setSelectedSourceID(entry.id);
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
    if (listedSourceID_ == id) {
        listedSourceID_.reset();
        setTracks({});
        recomputeCompatibilityCache();
    }
    dropFinishedScanStatus();
    if (sources_.size() != before)
        emit sourcesChanged();
    if (selectedSourceID_ == id)
        setSelectedSourceID(sources_.empty() ? std::nullopt : std::optional<UUID>(sources_.front().id));
    if (env_.bookmarks) {
        try {
            env_.bookmarks->remove(id);
        } catch (const std::exception& e) {
            logLVM("removeSource: bookmark removal FAILED",
                   {{"source_id", id.uuidString()}, {"error", e.what()}});
        }
    }
    if (persistence_) {
        try {
            persistence_->deleteSource(id);
        } catch (const std::exception& e) {
            logLVM("removeSource: DB source delete FAILED",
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
        logLVM("removeSource: declined", {{"source_id", id.uuidString()}});
        return false;
    }
    removeSource(id);
    return true;
}

std::optional<std::string> LibraryViewModel::reviewFolderURL() {
    logLVM("reviewFolderURL begin");
    if (env_.bookmarks) {
        try {
            auto entries = env_.bookmarks->list(SourceKind::reviewDestination);
            if (!entries.empty()) {
                auto resolved = env_.bookmarks->resolve(entries.front().id);
                logLVM("reviewFolderURL: using bookmarked", {{"path", resolved.path}});
                return resolved.path;
            }
        } catch (const std::exception& e) {
            logLVM("reviewFolderURL: bookmark unusable", {{"error", e.what()}});
        }
    }
    std::optional<std::string> picked;
    if (env_.pickFolder)
        picked =
            env_.pickFolder(tr("Choose Review Folder"),
                            tr("Pick a folder where flagged duplicates will be moved. Reusable in future."));
    if (!picked || picked->empty()) {
        logLVM("reviewFolderURL: user cancelled");
        return std::nullopt;
    }
    if (env_.bookmarks) {
        try {
            env_.bookmarks->add(*picked, SourceKind::reviewDestination);
            logLVM("reviewFolderURL: picked + bookmarked", {{"path", *picked}});
        } catch (const std::exception& e) {
            logLVM("reviewFolderURL: bookmark save FAILED", {{"path", *picked}, {"error", e.what()}});
        }
    }
    return picked;
}

void LibraryViewModel::revealInFinder(const Track& track) {
    revealPath(track.fingerprint.absolutePath);
}

// Where the desktop has no file manager or no program for a file, the window says so instead of
// doing nothing.
void LibraryViewModel::revealPath(const std::string& path) {
    if (!env_.reveal || !env_.reveal(path))
        emit launchFailed(
            tr("No file manager is available to show \u201C%1\u201D.").arg(QString::fromStdString(path)));
}

void LibraryViewModel::revealLogsInFinder() {
    try {
        revealPath(DebugLog::logsDirectory().string());
    } catch (const std::exception& e) {
        logLVM("revealLogsInFinder: no logs folder", {{"error", e.what()}});
        emit launchFailed(tr("The logs folder is not available: %1").arg(QString::fromUtf8(e.what())));
    }
}

void LibraryViewModel::openLastScanLog() {
    if (!lastScanLogURL_)
        return;
    if (!env_.openFile || !env_.openFile(*lastScanLogURL_))
        emit launchFailed(tr("No program is available to open \u201C%1\u201D.")
                              .arg(QString::fromStdString(*lastScanLogURL_)));
}

// MARK: Tracks

void LibraryViewModel::setTracks(std::vector<Track> tracks) {
    // A list from elsewhere is shown as given: a listing's pending re-grading is not for it.
    listingUnsettled_ = false;
    assignTracks(std::move(tracks));
}

void LibraryViewModel::assignTracks(std::vector<Track> tracks) {
    tracks_ = std::move(tracks);
    searchKeys_.clear();
    emit tracksChanged();
}

void LibraryViewModel::replaceTrackAt(std::size_t index, Track track) {
    // The stored rows are graded before a row replaces one of them, as if graded when listed.
    settleListing();
    if (index >= tracks_.size())
        return;
    if (index < searchKeys_.size())
        searchKeys_[index] = searchKey(track);
    tracks_[index] = std::move(track);
}

void LibraryViewModel::appendTrack(Track track) {
    settleListing();
    if (searchKeys_.size() == tracks_.size() && !tracks_.empty())
        searchKeys_.push_back(searchKey(track));
    tracks_.push_back(std::move(track));
}

// The search keys are made when the first search needs them, not while the list is shown.
const std::vector<std::string>& LibraryViewModel::searchKeys() const {
    if (searchKeys_.size() != tracks_.size()) {
        searchKeys_.clear();
        searchKeys_.reserve(tracks_.size());
        for (const auto& t : tracks_)
            searchKeys_.push_back(searchKey(t));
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

// The lower-cased texts a search looks in, separated by NUL so that no match spans two of
// them; built once per track change instead of once per keystroke.
std::string LibraryViewModel::searchKey(const Track& t) const {
    std::string key = lowercased(t.displayName());
    key.push_back('\0');
    key += lowercased(t.fingerprint.absolutePath);
    if (t.tags.album) {
        key.push_back('\0');
        key += lowercased(*t.tags.album);
    }
    if (t.tags.artist) {
        key.push_back('\0');
        key += lowercased(*t.tags.artist);
    }
    return key;
}

bool LibraryViewModel::matchesFilter(std::size_t i) const {
    const Track& t = tracks_[i];
    switch (filter_.kind) {
    case TrackFilter::Kind::all:
        return true;
    case TrackFilter::Kind::grade:
        return t.grade && *t.grade == filter_.grade;
    case TrackFilter::Kind::issues:
        return t.failureReason.has_value() ||
               (t.grade && (*t.grade == QualityGrade::failed || *t.grade == QualityGrade::unsupported));
    case TrackFilter::Kind::unsupported: {
        auto it = compatibilityByTrackID_.find(t.id);
        return it != compatibilityByTrackID_.end() && !it->second.ok;
    }
    }
    return true;
}

std::vector<std::size_t> LibraryViewModel::visibleIndices() const {
    std::vector<std::size_t> out;
    out.reserve(tracks_.size());
    const std::string needle = searchText_.empty() ? std::string() : lowercased(searchText_);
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
    std::map<QualityGrade, int> counts;
    for (const auto& t : tracks_)
        if (t.grade)
            ++counts[*t.grade];
    return counts;
}

int LibraryViewModel::issueCount() const {
    int n = 0;
    for (const auto& t : tracks_)
        if (t.failureReason ||
            (t.grade && (*t.grade == QualityGrade::failed || *t.grade == QualityGrade::unsupported)))
            ++n;
    return n;
}

void LibraryViewModel::loadCachedTracks(const UUID& sourceID) {
    if (!persistence_)
        return;
    std::vector<Track> loaded;
    try {
        loaded = persistence_->storedTracks(sourceID);
    } catch (const std::exception& e) {
        // Shown as an error, never as an empty folder; the list keeps what it showed.
        logLVM("loadCachedTracks FAILED", {{"source_id", sourceID.uuidString()}, {"error", e.what()}});
        noteStoreError(e);
        const QString message = tr("Could not read the folder's tracks: %1").arg(QString::fromUtf8(e.what()));
        trackLoadError_ = message.toStdString();
        setScanState(ScanPhase::failed(message.toStdString()), activeScanKind_, pendingAnalysisCount_);
        emit trackLoadFailed(message);
        return;
    }
    trackLoadError_.reset();
    listedSourceID_ = sourceID;
    setTracks(std::move(loaded));
    listingUnsettled_ = true;
    // The table shows the stored values first; a newer listing settles itself, this turn finds
    // nothing left to do.
    QTimer::singleShot(0, this, [this] { settleListing(); });
    dropMissingFiles();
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
        Grader::apply(t, gradingSettings_);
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
            [this, listing](const std::set<UUID>& missing) {
                if (listing != listingCheck_)
                    return;
                if (!missing.empty())
                    logLVM("listed files missing, dropped from the list",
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
            return;
        }
    }
}

void LibraryViewModel::forgetTracks(const std::set<UUID>& ids) {
    if (ids.empty())
        return;
    std::vector<Track> kept;
    kept.reserve(tracks_.size());
    for (auto& t : tracks_)
        if (!ids.contains(t.id))
            kept.push_back(std::move(t));
    for (const auto& id : ids)
        compatibilityByTrackID_.erase(id);
    if (selectedTrackID_ && ids.contains(*selectedTrackID_))
        setSelectedTrackID(std::nullopt);
    assignTracks(std::move(kept));
    emit compatibilityChanged();
}

// MARK: Grading and devices

// A stored value out of its range (edited by hand, or from a damaged file) leaves the default in
// place, so that no grade is computed from a nonsensical floor.
void LibraryViewModel::restoreStoredPreferences() {
    if (!env_.settings)
        return;
    const auto positive = [this](const char* key, std::int64_t& target) {
        if (auto v = env_.settings->number(key); v && std::isfinite(*v) && *v >= 1 && *v <= 1e7)
            target = static_cast<std::int64_t>(*v);
    };
    positive(kLossyFloorKbpsKey, gradingSettings_.lossyFloorKbps);
    positive(kLosslessMinSampleRateKey, gradingSettings_.losslessMinSampleRate);
    positive(kLosslessMinBitDepthKey, gradingSettings_.losslessMinBitDepth);
    if (auto v = env_.settings->boolean(kFingerprintEnabledKey))
        gradingSettings_.fingerprintEnabled = *v;
    if (auto v = env_.settings->number(kDuplicateMatchThresholdKey); v && *v >= 0 && *v <= 1)
        duplicateMatchThreshold_ = *v;
}

void LibraryViewModel::setGradingSettings(const GradingSettings& settings) {
    gradingSettings_ = settings;
    if (env_.settings) {
        env_.settings->setNumber(kLossyFloorKbpsKey, static_cast<double>(settings.lossyFloorKbps));
        env_.settings->setNumber(kLosslessMinSampleRateKey,
                                 static_cast<double>(settings.losslessMinSampleRate));
        env_.settings->setNumber(kLosslessMinBitDepthKey, static_cast<double>(settings.losslessMinBitDepth));
        env_.settings->setBool(kFingerprintEnabledKey, settings.fingerprintEnabled);
    }
    emit gradingSettingsChanged();
    regradeInPlace();
}

void LibraryViewModel::regradeInPlace() {
    const bool settlesListing = listingUnsettled_;
    std::vector<Track> regraded = tracks_;
    for (auto& t : regraded)
        Grader::apply(t, gradingSettings_);
    setTracks(std::move(regraded));
    recomputeCompatibilityCache();
    if (settlesListing)
        emit listingSettled();
}

void LibraryViewModel::setDuplicateMatchThreshold(double value) {
    duplicateMatchThreshold_ = value;
    if (env_.settings)
        env_.settings->setNumber(kDuplicateMatchThresholdKey, value);
    emit duplicateMatchThresholdChanged();
}

void LibraryViewModel::setSelectedDeviceProfileIDs(std::set<std::string> ids) {
    selectedDeviceProfileIDs_ = std::move(ids);
    if (env_.settings)
        env_.settings->setStringList(
            kSelectedDeviceProfileIDsKey,
            std::vector<std::string>(selectedDeviceProfileIDs_.begin(), selectedDeviceProfileIDs_.end()));
    emit selectedDeviceProfileIDsChanged();
    recomputeCompatibilityCache();
}

void LibraryViewModel::recomputeCompatibilityCache() {
    const auto profiles = deviceCatalog_.profiles(
        std::vector<std::string>(selectedDeviceProfileIDs_.begin(), selectedDeviceProfileIDs_.end()));
    std::unordered_map<UUID, Compatibility> cache;
    std::vector<FileFingerprint> unprobed;
    if (!profiles.empty()) {
        cache.reserve(tracks_.size());
        // Only the listed files' probes are kept, so that the map does not grow with every folder.
        std::unordered_map<FileFingerprint, ProbedFile> kept;
        for (const auto& t : tracks_) {
            if (!isAnalysed(t))
                continue;
            // An unknown container never counts as a mismatch: a file not probed yet is checked on its
            // codec, rate and depth until its probe lands.
            ContainerKind probed = ContainerKind::unknown;
            if (env_.probeContainer) {
                if (auto it = probedContainers_.find(t.fingerprint); it != probedContainers_.end()) {
                    probed = it->second.kind;
                    kept.emplace(*it);
                    if (it->second.failure) {
                        // A file that cannot be read plays on no device, whatever the scan once found.
                        cache[t.id] = Compatibility{false, {IncompatReason::unparseable()}};
                        continue;
                    }
                } else if (!probing_.contains(t.fingerprint)) {
                    unprobed.push_back(t.fingerprint);
                }
            }
            cache[t.id] = verdict(t, probed, profiles);
        }
        probedContainers_ = std::move(kept);
    }
    compatibilityByTrackID_ = std::move(cache);
    emit compatibilityChanged();
    if (!unprobed.empty())
        probeContainers(std::move(unprobed));
}

// Reading a file's first bytes can stall on a slow or sleeping disk, so the core's probe job reads
// them and gives up on a read past the stall limit; its outcomes check the tracks again here.
void LibraryViewModel::probeContainers(std::vector<FileFingerprint> files) {
    probing_.insert(files.begin(), files.end());
    std::erase_if(probeJobs_, [](const auto& job) { return !job->running(); });
    probeJobs_.push_back(std::make_unique<JobWatcher<ContainerProbeOutcome>>(
        ContainerProbeJob::start(std::move(files), env_.probeContainer, env_.probeStallLimit),
        [this](std::vector<ContainerProbeOutcome> outcomes) {
            for (auto& r : outcomes) {
                probing_.erase(r.file);
                if (r.failure)
                    logLVM(r.stalled ? "container probe stalled, abandoned" : "container probe FAILED",
                           {{"path", r.file.absolutePath}, {"error", *r.failure}});
                probedContainers_[r.file] = ProbedFile{r.kind, std::move(r.failure)};
            }
            recomputeCompatibilityCache();
        }));
}

std::optional<std::string> LibraryViewModel::unreadableReason(const FileFingerprint& file) const {
    const auto it = probedContainers_.find(file);
    return it == probedContainers_.end() ? std::nullopt : it->second.failure;
}

void LibraryViewModel::awaitContainerProbes() {
    while (!probing_.empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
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
    logLVM("scan begin", {{"source_id", source.id.uuidString()},
                          {"source_name", source.displayName},
                          {"source_url", source.path},
                          {"source_kind", toString(source.kind)},
                          {"forceRescan", forceRescan ? "true" : "false"},
                          {"fingerprintEnabled", gradingSettings_.fingerprintEnabled ? "true" : "false"}});
    cancelScan();

    ScanListing listing;
    listing.kind = source.kind;
    listing.affectsTrackList = source.kind != SourceKind::duplicateSource;
    // A forced rescan lists the stored rows too: it differs only in giving the scanner no cache, so
    // that a rescan stopped half-way still lists every track, the rows not reached as stored.
    if (listing.affectsTrackList) {
        listedSourceID_ = source.id;
        loadCachedTracks(source.id);
        settleListing();
        // The scan's rows are placed by index into the list, which must not shrink under them: its
        // files are checked now rather than after.
        ++listingCheck_;
        forgetTracks(missingFiles(listedFiles(tracks_)));
    }
    setScanState(ScanPhase::scanning(0, std::nullopt), source.kind, 0);

    ScanDriver::Scan scan{source, forceRescan, gradingSettings_, persistence_.get(), env_.log, {}};
    if (listing.affectsTrackList) {
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            scan.listedIDsByPath.emplace(tracks_[i].fingerprint.absolutePath, tracks_[i].id);
            listing.indexByID[tracks_[i].id] = i;
            listing.indexByPath[tracks_[i].fingerprint.absolutePath] = i;
        }
    }
    scanListing_ = std::move(listing);
    scanDriver_->scan(std::move(scan));
}

void LibraryViewModel::cancelScan() {
    if (!scanDriver_ || !scanDriver_->hasScan())
        return;
    logLVM("cancelScan: user requested cancel");
    scanDriver_->cancelScan();
    scanListing_.reset();
    setScanState(ScanPhase::cancelled(), std::nullopt, 0);
}

// The window's half of a scan step, for the current scan.
void LibraryViewModel::applyScanUpdate(const ScanDriver::Update& update) {
    if (!scanListing_)
        return;
    if (!update.placements.empty() && scanListing_->affectsTrackList) {
        for (const auto& placement : update.placements)
            placeScannedTrack(placement);
        refreshPlacedVerdicts(update.placements);
        publishTracks();
    }
    if (update.phase) {
        ScanPhase phase = *update.phase;
        // A failed read of the folder's stored tracks stays on screen: the scan could not use them.
        if (update.endsScan && trackLoadError_ && phase.kind == ScanPhase::Kind::completed)
            phase = ScanPhase::failed(*trackLoadError_);
        if (update.endsScan && phase.summary.notSaved > 0)
            logLVM("scan results not saved", {{"count", fmt::format("{}", phase.summary.notSaved)},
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
    const auto profiles = deviceCatalog_.profiles(
        std::vector<std::string>(selectedDeviceProfileIDs_.begin(), selectedDeviceProfileIDs_.end()));
    if (profiles.empty())
        return;
    for (const auto& placement : placements) {
        auto at = scanListing_->indexByPath.find(placement.track.fingerprint.absolutePath);
        if (at == scanListing_->indexByPath.end() || at->second >= tracks_.size())
            continue;
        const Track& t = tracks_[at->second];
        if (!isAnalysed(t)) {
            compatibilityByTrackID_.erase(t.id);
            continue;
        }
        auto probed = probedContainers_.find(t.fingerprint);
        compatibilityByTrackID_[t.id] = verdict(
            t, probed == probedContainers_.end() ? ContainerKind::unknown : probed->second.kind, profiles);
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

// MARK: Duplicate finder's database proxy

std::vector<Track> LibraryViewModel::tracksForSourceIDs(const std::vector<UUID>& ids) {
    return persistence_ ? persistence_->tracks(ids) : std::vector<Track>{};
}

std::unordered_map<UUID, Fingerprint> LibraryViewModel::loadFingerprints(const std::vector<UUID>& ids) {
    return persistence_ ? persistence_->loadFingerprints(ids) : std::unordered_map<UUID, Fingerprint>{};
}

std::unordered_map<UUID, Fingerprint>
LibraryViewModel::loadFingerprintsForTrackIDs(const std::vector<UUID>& ids) {
    return persistence_ ? persistence_->loadFingerprintsForTrackIDs(ids)
                        : std::unordered_map<UUID, Fingerprint>{};
}

std::unordered_map<UUID, std::string> LibraryViewModel::loadNameKeys(const std::vector<UUID>& ids) {
    return persistence_ ? persistence_->loadNameKeys(ids) : std::unordered_map<UUID, std::string>{};
}

std::set<std::string> LibraryViewModel::loadSuppressions(PersistenceController::SuppressionKind kind) {
    return persistence_ ? persistence_->loadSuppressions(kind) : std::set<std::string>{};
}

void LibraryViewModel::addSuppressionAcoustic(const std::string& signature,
                                              const std::vector<UUID>& trackIDs) {
    if (persistence_)
        persistence_->addSuppression(PersistenceController::SuppressionKind::acoustic, signature, trackIDs,
                                     std::nullopt);
}

void LibraryViewModel::addSuppressionCollision(const std::string& signature,
                                               const std::vector<UUID>& trackIDs) {
    if (persistence_)
        persistence_->addSuppression(PersistenceController::SuppressionKind::nameCollision, signature,
                                     trackIDs, std::nullopt);
}
