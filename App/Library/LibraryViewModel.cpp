#include "App/Library/LibraryViewModel.h"

#include <algorithm>

#include <QTimer>

#include <fmt/format.h>

#include "App/Library/ScanDriver.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Analysis/Grader.h"
#include "KestruneCore/Support/AppIdentity.h"
#include "KestruneCore/Support/Unicode.h"

using namespace KestruneCore;

namespace {

std::string kindName(SourceKind kind) {
    return toString(kind);
}

std::string sameFolderKey(std::string path) {
    // Standardised folder paths compare without a trailing separator.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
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

    if (env_.runLegacyMigration)
        env_.runLegacyMigration();

    if (env_.openDatabase) {
        try {
            persistence_ = env_.openDatabase();
        } catch (const std::exception& e) {
            // The program keeps running without a library database.
            logLVM("library database could not be opened", {{"error", e.what()}});
            persistence_.reset();
        }
    }
    if (env_.makeScanDriver)
        scanDriver_ = env_.makeScanDriver(*this);

    QTimer::singleShot(0, this, [this] { restoreSources(); });
}

LibraryViewModel::~LibraryViewModel() {
    // Workers must be gone before the database they write to.
    scanDriver_.reset();
    fingerprintStop_.request_stop();
    awaitFingerprintJobs();
}

void LibraryViewModel::logLVM(const std::string& message, const DebugLog::Fields& fields) {
    env_.log->log("LVM", message, fields);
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
    emit selectedSourceIDChanged();
}

void LibraryViewModel::restoreSources() {
    if (!env_.bookmarks)
        return;
    bool changed = false;
    for (SourceKind kind : {SourceKind::source, SourceKind::duplicateSource}) {
        std::vector<FolderBookmarks::Entry> entries;
        try {
            entries = env_.bookmarks->list(kind);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& entry : entries) {
            FolderBookmarks::Resolved resolved;
            try {
                resolved = env_.bookmarks->resolve(entry.id);
            } catch (const std::exception&) {
                // Kept for the next launch: the folder may come back.
                continue;
            }
            if (persistence_) {
                try {
                    persistence_->upsertSource(Source{entry.id, entry.displayName, entry.bookmarkData,
                                                      entry.addedAt, std::nullopt, kind});
                } catch (const std::exception&) {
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
    if (sources_.size() != before)
        emit sourcesChanged();
    if (selectedSourceID_ == id)
        setSelectedSourceID(sources_.empty() ? std::nullopt : std::optional<UUID>(sources_.front().id));
    if (env_.bookmarks) {
        try {
            env_.bookmarks->remove(id);
        } catch (const std::exception&) {
        }
    }
    if (persistence_) {
        try {
            persistence_->deleteSource(id);
        } catch (const std::exception&) {
        }
    }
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
        } catch (const std::exception&) {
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
        } catch (const std::exception&) {
        }
    }
    return picked;
}

void LibraryViewModel::revealInFinder(const Track& track) {
    if (env_.reveal)
        env_.reveal(track.fingerprint.absolutePath);
}

void LibraryViewModel::revealLogsInFinder() {
    try {
        const auto dir = DebugLog::logsDirectory();
        if (env_.reveal)
            env_.reveal(dir.string());
    } catch (const std::exception&) {
    }
}

void LibraryViewModel::openLastScanLog() {
    if (lastScanLogURL_ && env_.openFile)
        env_.openFile(*lastScanLogURL_);
}

// MARK: Tracks

void LibraryViewModel::setTracks(std::vector<Track> tracks) {
    tracks_ = std::move(tracks);
    searchKeys_.clear();
    searchKeys_.reserve(tracks_.size());
    for (const auto& t : tracks_)
        searchKeys_.push_back(searchKey(t));
    emit tracksChanged();
}

void LibraryViewModel::replaceTrackAt(std::size_t index, Track track) {
    if (index >= tracks_.size())
        return;
    searchKeys_[index] = searchKey(track);
    tracks_[index] = std::move(track);
}

void LibraryViewModel::appendTrack(Track track) {
    searchKeys_.push_back(searchKey(track));
    tracks_.push_back(std::move(track));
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

void LibraryViewModel::setSelectedTrackID(std::optional<UUID> id) {
    if (id == selectedTrackID_)
        return;
    selectedTrackID_ = id;
    emit selectedTrackIDChanged();
}

void LibraryViewModel::setFilter(const TrackFilter& filter) {
    filter_ = filter;
    emit filterChanged();
}

void LibraryViewModel::setSearchText(const std::string& text) {
    if (text == searchText_)
        return;
    searchText_ = text;
    emit searchTextChanged();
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
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (!matchesFilter(i))
            continue;
        if (!needle.empty() && searchKeys_[i].find(needle) == std::string::npos)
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

void LibraryViewModel::gradeTrack(Track& t, bool keepSkippedNotes) const {
    std::vector<std::string> notes;
    if (keepSkippedNotes)
        for (auto& n : t.qualityNotes)
            if (n.find("Spectral analysis skipped") != std::string::npos)
                notes.push_back(std::move(n));
    const auto verdict = Grader::evaluate(Grader::Input::from(t), gradingSettings_);
    t.grade = verdict.grade;
    t.transcodeSuspected = verdict.transcodeSuspected;
    notes.insert(notes.end(), verdict.notes.begin(), verdict.notes.end());
    t.qualityNotes = std::move(notes);
}

void LibraryViewModel::loadCachedTracks(const UUID& sourceID) {
    if (!persistence_)
        return;
    std::vector<Track> loaded;
    try {
        loaded = persistence_->tracks(sourceID);
    } catch (const std::exception& e) {
        // Shown as an error, never as an empty folder; the list keeps what it showed.
        logLVM("loadCachedTracks FAILED", {{"source_id", sourceID.uuidString()}, {"error", e.what()}});
        const QString message = tr("Could not read the folder's tracks: %1").arg(QString::fromUtf8(e.what()));
        setScanState(ScanPhase::failed(message.toStdString()), activeScanKind_, pendingAnalysisCount_);
        emit trackLoadFailed(message);
        return;
    }
    for (auto& t : loaded)
        gradeTrack(t, false);
    listedSourceID_ = sourceID;
    setTracks(std::move(loaded));
    recomputeCompatibilityCache();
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
    setTracks(std::move(kept));
    emit compatibilityChanged();
}

// MARK: Grading and devices

void LibraryViewModel::setGradingSettings(const GradingSettings& settings) {
    gradingSettings_ = settings;
    emit gradingSettingsChanged();
    regradeInPlace();
}

void LibraryViewModel::regradeInPlace() {
    std::vector<Track> regraded = tracks_;
    for (auto& t : regraded)
        gradeTrack(t, true);
    setTracks(std::move(regraded));
    recomputeCompatibilityCache();
}

void LibraryViewModel::setDuplicateMatchThreshold(double value) {
    duplicateMatchThreshold_ = value;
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
    if (!profiles.empty()) {
        cache.reserve(tracks_.size());
        for (const auto& t : tracks_) {
            std::optional<ContainerKind> probed = ContainerKind::unknown;
            if (env_.probeContainer)
                probed = env_.probeContainer(t.fingerprint.absolutePath).value_or(ContainerKind::unknown);
            cache[t.id] = DeviceCompatibilityChecker::check(t, probed, profiles);
        }
    }
    compatibilityByTrackID_ = std::move(cache);
    emit compatibilityChanged();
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
    if (const SourceItem* s = source(*selectedSourceID_))
        scan(*s, forceRescan);
}

void LibraryViewModel::scan(const SourceItem& source, bool forceRescan) {
    if (scanDriver_)
        scanDriver_->scan(source, forceRescan);
}

void LibraryViewModel::cancelScan() {
    if (scanDriver_)
        scanDriver_->cancelScan();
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
