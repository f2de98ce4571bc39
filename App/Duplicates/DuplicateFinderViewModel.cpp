#include "App/Duplicates/DuplicateFinderViewModel.h"

#include "App/Shared/OffThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <limits>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <fmt/format.h>

#include "App/Library/LibraryFolders.h"
#include "App/Shared/LibraryPreferences.h"
#include "App/Shared/LibraryStore.h"
#include "KestruneCore/Services/Scan/FingerprintBackfill.h"

using namespace KestruneCore;
namespace fs = std::filesystem;
using KestruneSupport::UUID;

namespace {

std::string count(std::size_t n) {
    return fmt::format("{}", n);
}

std::string kindName(DuplicateFinderViewModel::ConfirmationKind::Kind kind) {
    return kind == DuplicateFinderViewModel::ConfirmationKind::Kind::trash ? "trash" : "reviewFolder";
}

} // namespace

DuplicateFinderViewModel::DuplicateFinderViewModel(const AppContext& context, LibraryFolders& library,
                                                   QObject* parent)
    : DuplicateFinderViewModel(context, library, Environment{}, parent) {}

DuplicateFinderViewModel::DuplicateFinderViewModel(const AppContext& context, LibraryFolders& library,
                                                   Environment environment, QObject* parent)
    : QObject(parent), context_(context), library_(library), env_(std::move(environment)),
      matchThreshold_(context.preferences.duplicateMatchThreshold()) {
    if (!env_.log)
        env_.log = &context_.log;
    connect(&context_.preferences, &LibraryPreferences::duplicateMatchThresholdChanged, this,
            [this] { setMatchThreshold(context_.preferences.duplicateMatchThreshold()); });
    connect(&library_, &LibraryFolders::sourcesChanged, this, &DuplicateFinderViewModel::sourcesChanged);
    connect(&context_.store, &LibraryStore::storeClosing, this, &DuplicateFinderViewModel::stopUsingStore);
    connect(&context_.store, &LibraryStore::storeOpened, this, &DuplicateFinderViewModel::storeOpened);
    connect(&library_, &LibraryFolders::tracksLeft, this, &DuplicateFinderViewModel::letGo);
    connect(&library_, &LibraryFolders::trackFileRenamed, this, &DuplicateFinderViewModel::follow);
}

DuplicateFinderViewModel::~DuplicateFinderViewModel() {
    disconnect(scanWait_);
}

void DuplicateFinderViewModel::startJob(std::unique_ptr<DuplicateJob> job,
                                        std::function<void(DuplicateEvent&&)> onEvent) {
    onEvent_ = std::move(onEvent);
    watcher_ = std::make_unique<JobWatcher<DuplicateEvent, DuplicateJob>>(
        std::move(job), [this](std::vector<DuplicateEvent> events) { deliver(std::move(events)); });
}

// A refresh ends with its one result.
void DuplicateFinderViewModel::deliver(std::vector<DuplicateEvent> events) {
    for (DuplicateEvent& event : events) {
        auto handler = std::move(onEvent_);
        if (handler)
            handler(std::move(event));
        return;
    }
}

// The refresh reads the store that is closing: it is cancelled and waited for, and runs again on the
// store that opens. A move finishes the file in hand, records what it did in the closing store and
// ends; its report still reaches the user.
void DuplicateFinderViewModel::stopUsingStore() {
    if (onEvent_) {
        watcher_.reset();
        onEvent_ = {};
        refreshInterrupted_ = true;
    }
    if (auto* move = moveWatcher_ ? moveWatcher_->job() : nullptr)
        move->stopAndWait();
}

// What was found came from the old store.
void DuplicateFinderViewModel::storeOpened() {
    if (refreshInterrupted_) {
        refreshInterrupted_ = false;
        refreshAfter_ = true;
        end();
        return;
    }
    refreshForChangedSetting();
}

void DuplicateFinderViewModel::log(const std::string& message,
                                   const KestruneSupport::DebugLog::Fields& fields) {
    env_.log->log("duplicates", message, fields);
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

// The screen asks after each of a refresh's signals; with thousands ticked the sum is a
// millisecond or two, so it is made once per change of the ticks.
std::int64_t DuplicateFinderViewModel::totalBytesSelected() const {
    if (selectedBytes_)
        return *selectedBytes_;
    std::int64_t sum = 0;
    for (const UUID& id : checkedTrackIDs_)
        if (auto t = tracksByID_.find(id); t != tracksByID_.end())
            sum += t->second.fingerprint.size;
    selectedBytes_ = sum;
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

void DuplicateFinderViewModel::startRefresh(std::function<void()> then,
                                            std::optional<DuplicateRefreshRequest::Suppression> suppress) {
    const auto folders = library_.duplicateFinderSources();
    setPhase(Phase::of(Phase::Kind::loading));
    DuplicateRefreshRequest request;
    request.beginFields = {{"library_tracks_total", count(library_.listedTrackCount())},
                           {"df_sources", count(folders.size())},
                           {"library_sources", count(library_.librarySources().size())}};
    for (const auto& f : folders)
        request.sourceIDs.push_back(f.id);
    request.threshold = matchThreshold_;
    request.showSuppressed = showSuppressed_;
    request.suppress = std::move(suppress);
    request.listedBefore = listedTrackIDs_;
    request.checkedBefore = checkedTrackIDs_;
    startJob(DuplicateJob::refresh(context_.store.persistence(), *env_.log, std::move(request)),
             [this, then = std::move(then)](DuplicateEvent&& event) {
                 auto* refreshed = std::get_if<DuplicateEvents::Refreshed>(&event);
                 if (!refreshed) {
                     then();
                     return;
                 }
                 // The findings go in now, the list shows them from a later turn of the event
                 // loop, and paints them from the turn after: laying the list out and its first
                 // paint (the fonts' glyphs drawn for the first time) are blocks of their own, and
                 // events that come meanwhile (a key, a click, a timer) do not wait for all three.
                 // The screen's paints wait behind every other event; the show waits behind the
                 // paint the publication asked for, and the paint it asks for comes after it.
                 Phase shown = publish(std::move(refreshed->review));
                 afterPendingPaints([this, shown = std::move(shown), then] {
                     const auto started = std::chrono::steady_clock::now();
                     setPhase(shown);
                     if (shown.kind == Phase::Kind::ready) {
                         const std::chrono::duration<double, std::milli> took =
                             std::chrono::steady_clock::now() - started;
                         env_.log->log("duplicates.timing", "refresh shown",
                                       {{"show_ms", fmt::format("{:.1f}", took.count())}});
                     }
                     then();
                 });
             });
}

namespace {

// A call that waits in the event queue behind the paints already asked for (they are posted at
// low priority too, and posted events of one priority keep their order).
class DeferredCall : public QEvent {
public:
    static QEvent::Type type() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    explicit DeferredCall(std::function<void()> call) : QEvent(type()), call(std::move(call)) {}
    std::function<void()> call;
};

} // namespace

void DuplicateFinderViewModel::afterPendingPaints(std::function<void()> call) {
    QCoreApplication::postEvent(this, new DeferredCall(std::move(call)), Qt::LowEventPriority);
}

bool DuplicateFinderViewModel::event(QEvent* event) {
    if (event->type() != DeferredCall::type())
        return QObject::event(event);
    static_cast<DeferredCall*>(event)->call();
    return true;
}

// The review comes ready to show, ticks and list lines made by the job: the GUI thread only swaps it
// in, and the previous findings leave with the review. Returns the phase to show.
DuplicateFinderViewModel::Phase DuplicateFinderViewModel::publish(DuplicateReview r) {
    using End = DuplicateReview::End;
    const auto started = std::chrono::steady_clock::now();
    trackCount_ = r.trackCount;
    if (r.end == End::failed) {
        emit findingsChanged();
        return Phase::failed(r.error);
    }
    const End end = r.end;
    if (end != End::ready) {
        // Nothing to list: the lists empty.
        DuplicateReview nothing;
        nothing.end = end;
        r = std::move(nothing);
    }
    tracksByID_.swap(r.tracksByID);
    acousticGroups_.swap(r.acousticGroups);
    nameCollisions_.swap(r.nameCollisions);
    scoresByID_.swap(r.scoresByID);
    winnerByGroupID_.swap(r.winnerByGroupID);
    winners_.swap(r.winners);
    checkedTrackIDs_.swap(r.checked);
    selectedBytes_ = r.checkedBytes;
    suppressedGroupIDs_.swap(r.suppressedGroupIDs);
    suppressedCollisionIDs_.swap(r.suppressedCollisionIDs);
    listedTrackIDs_.swap(r.listed);
    listRows_.swap(r.rows);
    release(std::move(r));
    // What left while these findings were read does not come back with them.
    if (!leftDuringRefresh_.empty()) {
        prune(leftDuringRefresh_);
        leftDuringRefresh_.clear();
        refreshAfter_ = true;
    }
    // The selection came with the findings: one signal says both.
    emit findingsChanged();
    if (end != End::ready)
        return Phase::of(end == End::noTracks ? Phase::Kind::noTracks : Phase::Kind::noFingerprints);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    env_.log->log("duplicates.timing", "refresh published",
                  {{"publish_ms", fmt::format("{:.1f}", took.count())}});
    return Phase::of(Phase::Kind::ready);
}

// Freeing the findings a refresh replaces (at 50,000 tracks some 10,000 tracks' texts, scores and
// the list's lines) blocked the GUI thread for over 10 ms: a worker of the off-thread pool frees
// them. Nothing refers to them any more: the model and the screen read the new findings.
void DuplicateFinderViewModel::release(DuplicateReview old) {
    offThreadPool().start(
        [held = std::make_shared<DuplicateReview>(std::move(old))]() mutable { held.reset(); });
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

// Sleeps between events: processEvents with a time limit returns at once when none is pending, and
// spinning on it took a core from the job waited for.
void DuplicateFinderViewModel::awaitIdle() {
    QTimer wake;
    wake.start(20);
    while (busy_ || refreshAfter_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// MARK: Folders and fingerprints

void DuplicateFinderViewModel::withFingerprintingOn() {
    GradingSettings settings = context_.preferences.gradingSettings();
    settings.fingerprintEnabled = true;
    context_.preferences.setGradingSettings(settings);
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
        [self](const FingerprintBackfillSummary&) {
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
    scanWait_ = connect(&library_, &LibraryFolders::scanStateChanged, this, [this, proceed] {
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
    log("addFolder click", {{"df_sources_before", count(before.size())},
                            {"fingerprintEnabled_before",
                             context_.preferences.gradingSettings().fingerprintEnabled ? "true" : "false"}});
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
    selectedBytes_.reset();
    emit checkedChanged();
    return true;
}

void DuplicateFinderViewModel::setChecked(const UUID& trackID, bool checked) {
    if (busy_ || (checked && winners_.contains(trackID)))
        return;
    const bool changed =
        checked ? checkedTrackIDs_.insert(trackID).second : checkedTrackIDs_.erase(trackID) > 0;
    if (!changed)
        return;
    selectedBytes_.reset();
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
    log(name + " click", {{group ? "group_id" : "key", id}});
    DuplicateRefreshRequest::Suppression suppression{
        group ? SuppressionKind::acoustic : SuppressionKind::nameCollision, id,
        group ? membersOf(acousticGroups_, id) : membersOf(nameCollisions_, id)};
    startRefresh([this] { end(); }, std::move(suppression));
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

    FileActions actions(context_.store.persistence(), env_.trash, *env_.log);
    moveWatcher_ = std::make_unique<JobWatcher<FileActionEvent, FileActionJob>>(
        actions.start(action, std::move(tracks)), [this, kind](std::vector<FileActionEvent> events) {
            for (FileActionEvent& event : events) {
                if (event.kind != FileActionEvent::Kind::finished)
                    continue; // one file's outcome: the report counts them all at the end
                const FileActionSummary summary = std::move(event.summary);
                finishAction(kind, summary);
                startRefresh([this] { end(); });
                return;
            }
        });
    return true;
}

void DuplicateFinderViewModel::finishAction(const ConfirmationKind& kind, const FileActionSummary& done) {
    ActionReport report;
    report.kind = kind.kind;
    for (const auto& o : done.result.outcomes) {
        switch (o.kind) {
        case ActionOutcome::Kind::success:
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
    // The files left their place: every list that shows them lets them go.
    handingOver_ = true;
    library_.forgetTracks(done.forget);
    handingOver_ = false;
    KestruneSupport::DebugLog::Fields fields{{"succeeded", count(static_cast<std::size_t>(report.moved))},
                                             {"failed", count(static_cast<std::size_t>(report.failed))},
                                             {"skipped", count(static_cast<std::size_t>(report.skipped))}};
    if (report.recordError)
        fields["record_error"] = *report.recordError;
    if (!report.firstError.empty())
        fields["first_error"] = report.firstError;
    log("performAction done", fields);
    lastActionReport_ = std::move(report);
    emit actionReportChanged();
}

// MARK: Files moved by other tabs

// A file another tab trashed or moved leaves the findings at once, so that nothing gone stays
// ticked, counted or offered for a move; a refresh then regroups what is left (a group down to one
// file is no group).
void DuplicateFinderViewModel::letGo(const std::set<UUID>& ids) {
    if (handingOver_)
        return;
    if (busy_)
        leftDuringRefresh_.insert(ids.begin(), ids.end());
    if (std::none_of(ids.begin(), ids.end(), [this](const UUID& id) { return listedTrackIDs_.contains(id); }))
        return;
    prune(ids);
    log("files left the findings", {{"count", count(ids.size())}});
    emit findingsChanged();
    if (busy_)
        refreshAfter_ = true;
    else
        refresh();
}

void DuplicateFinderViewModel::prune(const std::set<UUID>& ids) {
    const auto gone = [&ids](const UUID& id) { return ids.contains(id); };
    for (const UUID& id : ids) {
        checkedTrackIDs_.erase(id);
        listedTrackIDs_.erase(id);
        tracksByID_.erase(id);
        scoresByID_.erase(id);
        winners_.erase(id);
    }
    std::erase_if(winnerByGroupID_, [&](const auto& entry) { return gone(entry.second); });
    for (auto& g : acousticGroups_)
        std::erase_if(g.trackIDs, gone);
    for (auto& c : nameCollisions_)
        std::erase_if(c.trackIDs, gone);
    std::erase_if(listRows_, [&](const DuplicateListRow& r) { return r.track && gone(*r.track); });
    selectedBytes_.reset();
}

// A renamed file stays where it is in the findings, under its new name.
void DuplicateFinderViewModel::follow(const UUID& id, const FileFingerprint& fingerprint) {
    auto it = tracksByID_.find(id);
    if (it == tracksByID_.end())
        return;
    it->second.fingerprint = fingerprint;
    selectedBytes_.reset();
    emit findingsChanged();
}
