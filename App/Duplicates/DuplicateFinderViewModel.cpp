#include "App/Duplicates/DuplicateFinderViewModel.h"

#include <cmath>
#include <future>
#include <utility>
#include <limits>

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"
#include "KestruneCore/Services/Library/NameKeyNormalizer.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

std::string count(std::size_t n) {
    return fmt::format("{}", n);
}

std::string kindName(DuplicateFinderViewModel::ConfirmationKind::Kind kind) {
    return kind == DuplicateFinderViewModel::ConfirmationKind::Kind::trash ? "trash" : "reviewFolder";
}

std::unordered_set<std::string> asUnordered(const std::set<std::string>& s) {
    return {s.begin(), s.end()};
}

} // namespace

// What a refresh read and computed, published in one step on the GUI thread.
struct DuplicateFinderViewModel::Computed {
    enum class End { noTracks, failed, noFingerprints, ready };
    End end = End::noTracks;
    std::string error;
    std::unordered_map<UUID, Track> tracksByID;
    std::vector<AcousticGroup> acousticGroups;
    std::vector<NameCollision> nameCollisions;
    std::unordered_map<UUID, QualityScorer::Result> scoresByID;
    std::unordered_map<std::string, UUID> winnerByGroupID;
    std::unordered_set<UUID> checked;
    std::unordered_set<UUID> winners;
    std::unordered_set<std::string> suppressedGroupIDs;
    std::unordered_set<std::string> suppressedCollisionIDs;
};

namespace {

using Computed = DuplicateFinderViewModel::Computed;

struct RefreshInput {
    DebugLog::Fields beginFields;
    std::vector<UUID> sourceIDs;
    double threshold = DuplicateFinder::kDefaultThreshold;
    bool showSuppressed = false;
};

// The winner of each group (the best keep-score, the first member on a tie) and the default
// selection: every other member of every group that is not suppressed.
void chooseWinners(Computed& c) {
    for (const AcousticGroup& group : c.acousticGroups) {
        UUID best = group.trackIDs.front();
        double bestScore = -std::numeric_limits<double>::infinity();
        for (const UUID& id : group.trackIDs) {
            auto t = c.tracksByID.find(id);
            if (t == c.tracksByID.end())
                continue;
            auto result = QualityScorer::score(t->second);
            const double total = result.total;
            c.scoresByID[id] = std::move(result);
            if (total > bestScore) {
                best = id;
                bestScore = total;
            }
        }
        c.winnerByGroupID[group.id] = best;
        const bool suppressed = c.suppressedGroupIDs.contains(group.id);
        if (!suppressed)
            c.winners.insert(best);
        for (const UUID& id : group.trackIDs)
            if (id != best && !suppressed)
                c.checked.insert(id);
    }
}

// The refresh's reading and computing, on a worker thread.
Computed compute(PersistenceControllerProxy& persistence, DebugLog& log, const RefreshInput& in) {
    const auto dfvm = [&log](const std::string& message, const DebugLog::Fields& fields = {}) {
        log.log("DFVM", message, fields);
    };
    // Written here rather than on the GUI thread: every line is synced to disk.
    dfvm("refresh begin", in.beginFields);
    Computed c;
    std::vector<Track> tracks;
    try {
        tracks = persistence.tracksForSourceIDs(in.sourceIDs);
    } catch (const std::exception& e) {
        // A store that cannot be read is not an empty folder list: the tab says what failed.
        c.end = Computed::End::failed;
        c.error = e.what();
        dfvm("refresh end: failed", {{"error", c.error}});
        return c;
    }
    const std::size_t trackCount = tracks.size();
    // The list's order (for the name keys) and the tracks themselves, held once.
    std::vector<UUID> order;
    order.reserve(trackCount);
    for (auto& t : tracks) {
        order.push_back(t.id);
        c.tracksByID.emplace(t.id, std::move(t));
    }
    std::vector<Track>().swap(tracks);
    dfvm("refresh: loaded tracks from DB",
         {{"df_track_count", count(trackCount)}, {"df_sources", count(in.sourceIDs.size())}});
    if (trackCount == 0) {
        c.end = Computed::End::noTracks;
        dfvm("refresh end: noTracks");
        return c;
    }
    std::vector<UUID> ids;
    ids.reserve(c.tracksByID.size());
    for (const auto& [id, _] : c.tracksByID)
        ids.push_back(id);
    // The name keys are made from the tracks while the prints are read.
    auto namesMade = std::async(std::launch::async, [&order, &tracksByID = std::as_const(c.tracksByID)] {
        std::unordered_map<UUID, std::string> keys;
        for (const UUID& id : order) {
            const Track& t = tracksByID.at(id);
            if (auto key = NameKeyNormalizer::key(t.tags.artist, t.tags.title))
                keys.emplace(t.id, std::move(*key));
        }
        return keys;
    });
    std::unordered_map<UUID, Fingerprint> fingerprints;
    try {
        fingerprints = persistence.loadFingerprintsForTrackIDs(ids);
    } catch (const std::exception& e) {
        namesMade.wait();
        c.end = Computed::End::failed;
        c.error = e.what();
        dfvm("refresh end: failed", {{"error", c.error}});
        return c;
    }
    dfvm("refresh: loaded fingerprints",
         {{"fingerprint_count", count(fingerprints.size())}, {"track_count", count(ids.size())}});
    std::unordered_map<UUID, std::string> nameKeys = namesMade.get();
    if (fingerprints.empty()) {
        c.end = Computed::End::noFingerprints;
        dfvm("refresh end: noFingerprints");
        return c;
    }
    const auto suppressions = [&](SuppressionKind kind) -> std::unordered_set<std::string> {
        try {
            return asUnordered(persistence.loadSuppressions(kind));
        } catch (const std::exception& e) {
            dfvm("refresh: suppressions unreadable", {{"kind", toString(kind)}, {"error", e.what()}});
            return {};
        }
    };
    const auto suppressedAcoustic = suppressions(SuppressionKind::acoustic);
    const auto suppressedNames = suppressions(SuppressionKind::nameCollision);
    dfvm("refresh: loaded aux", {{"name_key_count", count(nameKeys.size())},
                                 {"suppressed_acoustic", count(suppressedAcoustic.size())},
                                 {"suppressed_names", count(suppressedNames.size())},
                                 {"threshold", fmt::format("{}", in.threshold)}});

    // The finder reads no track (the prints and keys say it all) and works on the prints in place.
    const bool listSuppressed =
        in.showSuppressed && (!suppressedAcoustic.empty() || !suppressedNames.empty());
    DuplicateFindings findings =
        DuplicateFinder::find({}, listSuppressed ? fingerprints : std::move(fingerprints), nameKeys,
                              in.threshold, suppressedAcoustic, suppressedNames);
    if (listSuppressed) {
        // The suppressed findings as they stand today, listed after the others.
        const DuplicateFindings all =
            DuplicateFinder::find({}, std::move(fingerprints), nameKeys, in.threshold, {}, {});
        for (const auto& g : all.acousticGroups)
            if (suppressedAcoustic.contains(g.id)) {
                c.suppressedGroupIDs.insert(g.id);
                findings.acousticGroups.push_back(g);
            }
        for (const auto& n : all.nameCollisions)
            if (suppressedNames.contains(n.id)) {
                c.suppressedCollisionIDs.insert(n.id);
                findings.nameCollisions.push_back(n);
            }
    }
    c.acousticGroups = std::move(findings.acousticGroups);
    c.nameCollisions = std::move(findings.nameCollisions);
    chooseWinners(c);
    c.end = Computed::End::ready;
    dfvm("refresh end: ready",
         {{"groups", count(c.acousticGroups.size())}, {"collisions", count(c.nameCollisions.size())}});
    return c;
}

// The move or trash on a worker thread. Each file is looked at again just before it goes: one
// rewritten since its scan (another size or modification time) stays where it is.
ActionBatchResult moveFiles(const ActionExecutor& executor, const FileAction& action,
                            const std::vector<Track>& tracks) {
    ActionBatchResult result{UUID::random(), {}};
    for (const Track& track : tracks) {
        const auto now = FileFingerprint::read(track.url());
        if (now && (now->size != track.fingerprint.size || now->mtime != track.fingerprint.mtime)) {
            result.outcomes.push_back(ActionOutcome{
                track.id, track.fingerprint.absolutePath, std::nullopt, ActionOutcome::Kind::failed,
                "The file has changed since it was scanned; it was left in place"});
            continue;
        }
        auto one = executor.execute(action, {track});
        result.outcomes.push_back(std::move(one.outcomes.front()));
    }
    return result;
}

} // namespace

DuplicateFinderViewModel::DuplicateFinderViewModel(LibraryViewModel& library,
                                                   PersistenceControllerProxy& persistence, QObject* parent)
    : DuplicateFinderViewModel(library, persistence, Environment{}, parent) {}

DuplicateFinderViewModel::DuplicateFinderViewModel(LibraryViewModel& library,
                                                   PersistenceControllerProxy& persistence,
                                                   Environment environment, QObject* parent)
    : QObject(parent), library_(library), persistence_(persistence), env_(std::move(environment)),
      matchThreshold_(library.duplicateMatchThreshold()) {
    if (!env_.log)
        env_.log = &library_.log();
    connect(&library_, &LibraryViewModel::duplicateMatchThresholdChanged, this,
            [this] { setMatchThreshold(library_.duplicateMatchThreshold()); });
    connect(&library_, &LibraryViewModel::sourcesChanged, this, &DuplicateFinderViewModel::sourcesChanged);
}

DuplicateFinderViewModel::~DuplicateFinderViewModel() {
    disconnect(scanWait_);
    if (worker_)
        worker_->waitForFinished();
}

void DuplicateFinderViewModel::log(const std::string& message, const DebugLog::Fields& fields) {
    env_.log->log("DFVM", message, fields);
}

void DuplicateFinderViewModel::setPhase(Phase phase) {
    if (phase_ == phase)
        return;
    phase_ = std::move(phase);
    emit phaseChanged();
}

bool DuplicateFinderViewModel::begin() {
    if (busy_)
        return false;
    busy_ = true;
    emit busyChanged();
    return true;
}

void DuplicateFinderViewModel::end() {
    busy_ = false;
    emit busyChanged();
    if (refreshAfter_) {
        refreshAfter_ = false;
        refresh();
    }
}

std::vector<SourceItem> DuplicateFinderViewModel::sources() const {
    return library_.duplicateFinderSources();
}

std::int64_t DuplicateFinderViewModel::totalBytesSelected() const {
    std::int64_t sum = 0;
    for (const UUID& id : checkedTrackIDs_)
        if (auto t = tracksByID_.find(id); t != tracksByID_.end())
            sum += t->second.fingerprint.size;
    return sum;
}

std::vector<Track> DuplicateFinderViewModel::checkedTracks() const {
    std::vector<Track> out;
    for (const UUID& id : checkedTrackIDs_)
        if (auto t = tracksByID_.find(id); t != tracksByID_.end())
            out.push_back(t->second);
    // The sheet lists them, and they move, in path order.
    std::sort(out.begin(), out.end(), [](const Track& a, const Track& b) {
        return a.fingerprint.absolutePath < b.fingerprint.absolutePath;
    });
    return out;
}

// MARK: Refresh

bool DuplicateFinderViewModel::refresh() {
    if (!begin())
        return false;
    startRefresh([this] { end(); });
    return true;
}

void DuplicateFinderViewModel::startRefresh(std::function<void()> then) {
    const auto folders = library_.duplicateFinderSources();
    setPhase(Phase::of(Phase::Kind::loading));
    RefreshInput input;
    input.beginFields = {{"library_tracks_total", count(library_.tracks().size())},
                         {"df_sources", count(folders.size())},
                         {"sonmira_sources", count(library_.sonmiraSources().size())}};
    for (const auto& f : folders)
        input.sourceIDs.push_back(f.id);
    input.threshold = matchThreshold_;
    input.showSuppressed = showSuppressed_;
    auto* w = new QFutureWatcher<Computed>(this);
    worker_ = w;
    connect(w, &QFutureWatcherBase::finished, this, [this, w, then = std::move(then)] {
        Computed computed = w->future().takeResult();
        worker_ = nullptr;
        w->deleteLater();
        publish(std::move(computed));
        then();
    });
    PersistenceControllerProxy* proxy = &persistence_;
    DebugLog* debugLog = env_.log;
    w->setFuture(QtConcurrent::run([proxy, debugLog, input] { return compute(*proxy, *debugLog, input); }));
}

void DuplicateFinderViewModel::publish(Computed c) {
    tracksByID_ = std::move(c.tracksByID);
    switch (c.end) {
    case Computed::End::failed:
        setPhase(Phase::failed(c.error));
        emit findingsChanged();
        return;
    case Computed::End::noTracks:
    case Computed::End::noFingerprints:
        acousticGroups_.clear();
        nameCollisions_.clear();
        checkedTrackIDs_.clear();
        winnerByGroupID_.clear();
        winners_.clear();
        suppressedGroupIDs_.clear();
        suppressedCollisionIDs_.clear();
        emit findingsChanged();
        emit checkedChanged();
        setPhase(Phase::of(c.end == Computed::End::noTracks ? Phase::Kind::noTracks
                                                            : Phase::Kind::noFingerprints));
        return;
    case Computed::End::ready:
        break;
    }
    acousticGroups_ = std::move(c.acousticGroups);
    nameCollisions_ = std::move(c.nameCollisions);
    scoresByID_ = std::move(c.scoresByID);
    winnerByGroupID_ = std::move(c.winnerByGroupID);
    winners_ = std::move(c.winners);
    checkedTrackIDs_ = std::move(c.checked);
    suppressedGroupIDs_ = std::move(c.suppressedGroupIDs);
    suppressedCollisionIDs_ = std::move(c.suppressedCollisionIDs);
    emit findingsChanged();
    emit checkedChanged();
    setPhase(Phase::of(Phase::Kind::ready));
}

void DuplicateFinderViewModel::setMatchThreshold(double threshold) {
    if (threshold == matchThreshold_)
        return;
    matchThreshold_ = threshold;
    refreshForChangedSetting();
}

void DuplicateFinderViewModel::setShowSuppressed(bool on) {
    if (on == showSuppressed_)
        return;
    showSuppressed_ = on;
    refreshForChangedSetting();
}

// Before the first load nothing is shown yet; during an operation the refresh follows it.
void DuplicateFinderViewModel::refreshForChangedSetting() {
    if (phase_.kind == Phase::Kind::idle)
        return;
    if (busy_)
        refreshAfter_ = true;
    else
        refresh();
}

void DuplicateFinderViewModel::awaitIdle() {
    while (busy_ || refreshAfter_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// MARK: Folders and fingerprints

void DuplicateFinderViewModel::withFingerprintingOn() {
    GradingSettings settings = library_.gradingSettings();
    settings.fingerprintEnabled = true;
    library_.setGradingSettings(settings);
}

bool DuplicateFinderViewModel::computeFingerprintsNow() {
    if (!begin())
        return false;
    const auto folders = library_.duplicateFinderSources();
    log("computeFingerprintsNow click", {{"df_sources", count(folders.size())}});
    withFingerprintingOn();
    setPhase(Phase::computing(0, 0));
    std::set<UUID> ids;
    for (const auto& f : folders)
        ids.insert(f.id);
    QPointer<DuplicateFinderViewModel> self(this);
    library_.computeFingerprintsForAllTracks(
        ids,
        [self](int done, int total) {
            if (self)
                self->setPhase(Phase::computing(done, total));
        },
        [self] {
            if (!self)
                return;
            self->log("computeFingerprintsNow done");
            self->startRefresh([self] {
                if (self)
                    self->end();
            });
        });
    return true;
}

void DuplicateFinderViewModel::scanFolders(std::vector<SourceItem> folders, std::size_t next,
                                           std::function<void(const SourceItem&)> before,
                                           std::function<void(const SourceItem&)> after,
                                           std::function<void()> done) {
    if (next >= folders.size()) {
        done();
        return;
    }
    const SourceItem folder = folders[next];
    before(folder);
    auto proceed = [this, folders = std::move(folders), next, before, after, done] {
        // The scan has ended; its last batch is written before the next folder starts.
        library_.awaitCurrentScan();
        after(folders[next]);
        scanFolders(folders, next + 1, before, after, done);
    };
    library_.scan(folder, false);
    if (!library_.isScanning()) {
        proceed();
        return;
    }
    scanWait_ = connect(&library_, &LibraryViewModel::scanStateChanged, this, [this, proceed] {
        if (library_.isScanning())
            return;
        disconnect(scanWait_);
        // Not from inside the library's own signal: the next scan starts from the event loop.
        QTimer::singleShot(0, this, proceed);
    });
}

bool DuplicateFinderViewModel::addFolder() {
    if (!begin())
        return false;
    const auto before = library_.duplicateFinderSources();
    log("addFolder click",
        {{"df_sources_before", count(before.size())},
         {"fingerprintEnabled_before", library_.gradingSettings().fingerprintEnabled ? "true" : "false"}});
    std::set<UUID> known;
    for (const auto& s : before)
        known.insert(s.id);
    withFingerprintingOn();
    log("addFolder: fingerprintEnabled set true");
    library_.promptAddFolder(SourceKind::duplicateSource);
    std::vector<SourceItem> added;
    const auto after = library_.duplicateFinderSources();
    for (const auto& s : after)
        if (!known.contains(s.id))
            added.push_back(s);
    log("addFolder: after panel",
        {{"new_sources_count", count(added.size())}, {"df_sources_after", count(after.size())}});
    if (added.empty()) {
        log("addFolder: user cancelled, refresh and exit");
        startRefresh([this] { end(); });
        return true;
    }
    setPhase(Phase::computing(0, 0));
    scanFolders(
        std::move(added), 0,
        [this](const SourceItem& s) {
            log("addFolder: scan source", {{"source_id", s.id.uuidString()}, {"source_name", s.displayName}});
        },
        [this](const SourceItem& s) {
            log("addFolder: scan finished", {{"source_id", s.id.uuidString()}});
        },
        [this] { startRefresh([this] { end(); }); });
    return true;
}

bool DuplicateFinderViewModel::removeFolder(const UUID& sourceID) {
    if (!begin())
        return false;
    log("removeFolder", {{"source_id", sourceID.uuidString()}});
    library_.removeSource(sourceID);
    startRefresh([this] { end(); });
    return true;
}

bool DuplicateFinderViewModel::rescanAll() {
    if (!begin())
        return false;
    const auto folders = library_.duplicateFinderSources();
    log("rescanAll click", {{"df_sources", count(folders.size())}});
    withFingerprintingOn();
    if (folders.empty()) {
        startRefresh([this] { end(); });
        return true;
    }
    setPhase(Phase::computing(0, 0));
    scanFolders(
        folders, 0, [](const SourceItem&) {}, [](const SourceItem&) {},
        [this] { startRefresh([this] { end(); }); });
    return true;
}

// MARK: Selection and suppression

bool DuplicateFinderViewModel::toggleChecked(const UUID& trackID) {
    if (busy_ || winners_.contains(trackID))
        return false;
    const bool nowChecked = !checkedTrackIDs_.contains(trackID);
    log("toggleChecked click",
        {{"track_id", trackID.uuidString()}, {"now_checked", nowChecked ? "true" : "false"}});
    if (nowChecked)
        checkedTrackIDs_.insert(trackID);
    else
        checkedTrackIDs_.erase(trackID);
    emit checkedChanged();
    return true;
}

void DuplicateFinderViewModel::setChecked(const UUID& trackID, bool checked) {
    if (busy_ || (checked && winners_.contains(trackID)))
        return;
    const bool changed =
        checked ? checkedTrackIDs_.insert(trackID).second : checkedTrackIDs_.erase(trackID) > 0;
    if (changed)
        emit checkedChanged();
}

namespace {

// The members of the first listed finding with that id; none when it is no longer listed.
template <class Finding>
std::vector<UUID> membersOf(const std::vector<Finding>& findings, const std::string& id) {
    for (const auto& f : findings)
        if (f.id == id)
            return f.trackIDs;
    return {};
}

} // namespace

bool DuplicateFinderViewModel::suppress(bool group, const std::string& id) {
    if (!begin())
        return false;
    const std::string name = group ? "suppressGroup" : "suppressCollision";
    const std::string field = group ? "group_id" : "key";
    log(name + " click", {{field, id}});
    try {
        if (group)
            persistence_.addSuppressionAcoustic(id, membersOf(acousticGroups_, id));
        else
            persistence_.addSuppressionCollision(id, membersOf(nameCollisions_, id));
    } catch (const std::exception& e) {
        // The finding stays listed after the refresh; the log says why.
        log(name + ": not stored", {{field, id}, {"error", e.what()}});
    }
    startRefresh([this] { end(); });
    return true;
}

// MARK: Moving files

bool DuplicateFinderViewModel::request(ConfirmationKind::Kind kind) {
    if (busy_)
        return false;
    const bool trash = kind == ConfirmationKind::Kind::trash;
    log(trash ? "requestMoveToTrash click" : "requestMoveToReview click",
        {{"checked", count(checkedTrackIDs_.size())}});
    auto tracks = checkedTracks();
    if (tracks.empty())
        return false;
    ConfirmationKind confirmation{kind, {}};
    if (!trash) {
        const auto folder = library_.reviewFolderURL();
        if (!folder)
            return false;
        confirmation.folder = *folder;
    }
    pendingActionTracks_ = std::move(tracks);
    presentingConfirmation_ = std::move(confirmation);
    emit confirmationChanged();
    return true;
}

void DuplicateFinderViewModel::cancelConfirmation() {
    presentingConfirmation_.reset();
    pendingActionTracks_.clear();
    emit confirmationChanged();
}

bool DuplicateFinderViewModel::performAction(const ConfirmationKind& asked, ConflictStrategy strategy) {
    if (!begin())
        return false;
    // The caller may hand in the model's own question, which is cleared below.
    const ConfirmationKind kind = asked;
    log("performAction click",
        {{"kind", kindName(kind.kind)}, {"tracks", count(pendingActionTracks_.size())}});
    const FileAction action = kind.kind == ConfirmationKind::Kind::trash
                                  ? FileAction::moveToTrash()
                                  : FileAction::moveToReview(kind.folder, strategy);
    std::vector<Track> tracks = std::move(pendingActionTracks_);
    pendingActionTracks_.clear();
    presentingConfirmation_.reset();
    emit confirmationChanged();

    struct Done {
        ActionBatchResult result;
        std::optional<std::string> recordError;
    };
    PersistenceController* store = library_.persistence();
    auto* w = new QFutureWatcher<Done>(this);
    worker_ = w;
    connect(w, &QFutureWatcherBase::finished, this, [this, w, kind] {
        const Done done = w->result();
        worker_ = nullptr;
        w->deleteLater();
        std::set<UUID> moved;
        ActionReport report;
        report.kind = kind.kind;
        for (const auto& o : done.result.outcomes) {
            switch (o.kind) {
            case ActionOutcome::Kind::success:
                moved.insert(o.trackID);
                ++report.moved;
                break;
            case ActionOutcome::Kind::skipped:
                ++report.skipped;
                break;
            case ActionOutcome::Kind::failed:
                if (report.failed++ == 0)
                    report.firstError = o.error.value_or("unknown error");
                break;
            }
        }
        report.recordError = done.recordError;
        library_.forgetTracks(moved);
        DebugLog::Fields fields{{"succeeded", count(static_cast<std::size_t>(report.moved))},
                                {"failed", count(static_cast<std::size_t>(report.failed))},
                                {"skipped", count(static_cast<std::size_t>(report.skipped))}};
        if (report.recordError)
            fields["record_error"] = *report.recordError;
        if (!report.firstError.empty())
            fields["first_error"] = report.firstError;
        log("performAction done", fields);
        lastActionReport_ = std::move(report);
        emit actionReportChanged();
        startRefresh([this] { end(); });
    });
    w->setFuture(QtConcurrent::run([executor = env_.executor, action, tracks = std::move(tracks), store] {
        Done done{moveFiles(executor, action, tracks), std::nullopt};
        if (!store) {
            if (!done.result.successes().empty())
                done.recordError = "No library database is open";
            return done;
        }
        try {
            store->applyActionOutcomes(done.result, action);
        } catch (const std::exception& e) {
            done.recordError = e.what();
        }
        return done;
    }));
    return true;
}
