#include "KestruneCore/Services/Duplicates/DuplicateJob.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <set>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "KestruneCore/Services/Library/LibraryHealth.h"
#include "KestruneCore/Services/Library/PersistenceController.h"

using KestruneSupport::UUID;

namespace KestruneCore {

namespace {

std::string count(std::size_t n) {
    return fmt::format("{}", n);
}

// How long each step of a refresh took, written as one line of its own at the end (under
// "duplicates.timing"), so that a slow refresh shows where its time went.
class StepClock {
public:
    void step(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        fields_[name + "_ms"] =
            fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }
    void write(KestruneSupport::DebugLog& log) const {
        log.log("duplicates.timing", "refresh steps", fields_);
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    KestruneSupport::DebugLog::Fields fields_;
};

// The refresh's lines in the debug log, under "duplicates".
struct RefreshLog {
    KestruneSupport::DebugLog& log;
    void operator()(const std::string& message, const KestruneSupport::DebugLog::Fields& fields = {}) const {
        log.log("duplicates", message, fields);
    }
};

// Thrown inside the read of the prints when the job is stopped.
struct Stopped {};

std::unordered_set<std::string> suppressions(PersistenceController& store, SuppressionKind kind,
                                             const RefreshLog& log) {
    try {
        const std::set<std::string> stored = store.loadSuppressions(kind);
        return {stored.begin(), stored.end()};
    } catch (const std::exception& e) {
        log("refresh: suppressions unreadable", {{"kind", toString(kind)}, {"error", e.what()}});
        return {};
    }
}

// What the refresh reads beside the prints.
struct Aux {
    std::unordered_map<UUID, std::string> nameKeys;
    std::unordered_set<std::string> suppressedAcoustic;
    std::unordered_set<std::string> suppressedNames;
};

// What the one read of the prints leaves: the acoustic groups, suppressed or not, and the listed
// tracks that have a print at all.
struct PrintRead {
    std::size_t trackCount = 0;
    std::vector<AcousticGroup> groups;
    std::unordered_set<UUID> fingerprinted;
};

// The grouping's memory comes on top of the pages of the file that earlier work (a scan's writes)
// left mapped: they go first.
void releaseMappedPages(PersistenceController& store, const RefreshLog& log) {
    try {
        store.dbPool().releaseMappedPages();
    } catch (const std::exception& e) {
        log("refresh: mapped pages kept", {{"error", e.what()}});
    }
}

void storeSuppression(PersistenceController& store, const DuplicateRefreshRequest::Suppression& suppress,
                      const RefreshLog& log) {
    const bool group = suppress.kind == SuppressionKind::acoustic;
    try {
        store.addSuppression(suppress.kind, suppress.signature, suppress.trackIDs, std::nullopt);
    } catch (const std::exception& e) {
        // The finding stays listed after the refresh; the log says why.
        log(group ? "suppressGroup: not stored" : "suppressCollision: not stored",
            {{group ? "group_id" : "key", suppress.signature}, {"error", e.what()}});
    }
}

// The suppressed findings as they stand today, listed after the others.
void listSuppressed(DuplicateReview& r, std::vector<AcousticGroup> suppressedGroups,
                    const std::unordered_set<UUID>& fingerprinted, const Aux& aux) {
    std::vector<AcousticGroup> everyGroup = r.acousticGroups;
    everyGroup.insert(everyGroup.end(), suppressedGroups.begin(), suppressedGroups.end());
    for (auto& n : DuplicateFinder::nameCollisions(everyGroup, aux.nameKeys, fingerprinted, {}))
        if (aux.suppressedNames.contains(n.id)) {
            r.suppressedCollisionIDs.insert(n.id);
            r.nameCollisions.push_back(std::move(n));
        }
    for (auto& g : suppressedGroups) {
        r.suppressedGroupIDs.insert(g.id);
        r.acousticGroups.push_back(std::move(g));
    }
}

// One grouping serves both lists: the suppressed groups are set apart afterwards, and the name
// collisions are those the listed groups do not explain.
void listFindings(DuplicateReview& r, std::vector<AcousticGroup> groups,
                  const std::unordered_set<UUID>& fingerprinted, const Aux& aux, bool showSuppressed) {
    std::vector<AcousticGroup> suppressedGroups;
    for (AcousticGroup& g : groups)
        (aux.suppressedAcoustic.contains(g.id) ? suppressedGroups : r.acousticGroups).push_back(std::move(g));
    r.nameCollisions =
        DuplicateFinder::nameCollisions(r.acousticGroups, aux.nameKeys, fingerprinted, aux.suppressedNames);
    if (showSuppressed && (!aux.suppressedAcoustic.empty() || !aux.suppressedNames.empty()))
        listSuppressed(r, std::move(suppressedGroups), fingerprinted, aux);
}

std::unordered_set<UUID> findingMembers(const DuplicateReview& r) {
    std::unordered_set<UUID> members;
    for (const auto& g : r.acousticGroups)
        members.insert(g.trackIDs.begin(), g.trackIDs.end());
    for (const auto& n : r.nameCollisions)
        members.insert(n.trackIDs.begin(), n.trackIDs.end());
    return members;
}

// The winner of each group (the best keep-score, the first member on a tie) and the default
// selection: every other member of every group that is not suppressed.
void chooseWinners(DuplicateReview& r) {
    // Sized once for every member: growing them rehashed thousands of entries several times over.
    std::size_t members = 0;
    for (const AcousticGroup& group : r.acousticGroups)
        members += group.trackIDs.size();
    r.scoresByID.reserve(members);
    r.winnerByGroupID.reserve(r.acousticGroups.size());
    r.winners.reserve(r.acousticGroups.size());
    r.preselected.reserve(members);
    for (const AcousticGroup& group : r.acousticGroups) {
        UUID best = group.trackIDs.front();
        double bestScore = -std::numeric_limits<double>::infinity();
        for (const UUID& id : group.trackIDs) {
            auto t = r.tracksByID.find(id);
            if (t == r.tracksByID.end())
                continue;
            auto result = QualityScorer::score(t->second);
            const double total = result.total;
            r.scoresByID[id] = std::move(result);
            if (total > bestScore) {
                best = id;
                bestScore = total;
            }
        }
        r.winnerByGroupID[group.id] = best;
        if (r.suppressedGroupIDs.contains(group.id))
            continue;
        r.winners.insert(best);
        for (const UUID& id : group.trackIDs)
            if (id != best)
                r.preselected.insert(id);
    }
}

// The ticks and the list's lines of a ready review: the user's ticks are kept for every file that was
// already listed (a refresh or a move changes the findings, not what the user chose among them);
// files new to the list get the default choice.
void prepareList(DuplicateReview& r, const DuplicateRefreshRequest& in) {
    using Kind = DuplicateListRow::Kind;
    r.checked.reserve(r.preselected.size());
    r.rows.reserve(r.tracksByID.size() + 2 * r.acousticGroups.size() + 3 * r.nameCollisions.size() + 2);
    const auto choose = [&](const UUID& id) {
        if (r.winners.contains(id))
            return;
        if (in.listedBefore.contains(id) ? in.checkedBefore.contains(id) : r.preselected.contains(id))
            r.checked.insert(id);
    };
    if (!r.acousticGroups.empty()) {
        r.rows.push_back({Kind::section, 0, false, {}});
        for (std::size_t i = 0; i < r.acousticGroups.size(); ++i) {
            r.rows.push_back({Kind::group, i, false, {}});
            for (const UUID& id : r.acousticGroups[i].trackIDs) {
                choose(id);
                if (r.tracksByID.contains(id))
                    r.rows.push_back({Kind::file, i, false, id});
            }
        }
    }
    if (!r.nameCollisions.empty()) {
        r.rows.push_back({Kind::section, 0, true, {}});
        for (std::size_t i = 0; i < r.nameCollisions.size(); ++i) {
            r.rows.push_back({Kind::collision, i, true, {}});
            r.rows.push_back({Kind::note, i, true, {}});
            for (const UUID& id : r.nameCollisions[i].trackIDs) {
                choose(id);
                if (r.tracksByID.contains(id))
                    r.rows.push_back({Kind::file, i, true, id});
            }
        }
    }
    for (const UUID& id : r.checked)
        if (auto t = r.tracksByID.find(id); t != r.tracksByID.end())
            r.checkedBytes += t->second.fingerprint.size;
}

// One refresh over a library, step by step: the prints grouped in one read while the name keys and
// suppressions are read beside it, the findings listed, their members loaded, then ranked.
class Refresh {
public:
    Refresh(PersistenceController& store, KestruneSupport::DebugLog& log, const DuplicateRefreshRequest& in,
            std::stop_token stop)
        : store_(store), debugLog_(log), log_{log}, in_(in), stop_(std::move(stop)) {}

    std::optional<DuplicateReview> run();

private:
    PrintRead readPrints(std::future<Aux>& auxRead);
    std::vector<AcousticGroup> groupPrints(const FingerprintRepository::StoredRunsSlices& read,
                                           std::vector<std::vector<UUID>>& fingerprintedBySlice,
                                           std::size_t trackCount);
    Aux readAux();
    DuplicateReview failed(const std::exception& e) const;

    PersistenceController& store_;
    KestruneSupport::DebugLog& debugLog_;
    RefreshLog log_;
    const DuplicateRefreshRequest& in_;
    std::stop_token stop_;
    StepClock clock_;
};

std::optional<DuplicateReview> Refresh::run() {
    DuplicateReview r;
    std::future<Aux> auxRead;
    PrintRead prints;
    try {
        prints = readPrints(auxRead);
    } catch (const Stopped&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        return failed(e);
    }
    r.trackCount = prints.trackCount;
    if (r.trackCount == 0) {
        log_("refresh end: noTracks");
        return r;
    }
    clock_.step("group");
    log_("refresh: loaded fingerprints",
         {{"fingerprint_count", count(prints.fingerprinted.size())}, {"track_count", count(r.trackCount)}});
    Aux aux;
    try {
        aux = auxRead.get();
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (prints.fingerprinted.empty()) {
        r.end = DuplicateReview::End::noFingerprints;
        log_("refresh end: noFingerprints");
        return r;
    }
    clock_.step("aux");
    log_("refresh: loaded aux", {{"name_key_count", count(aux.nameKeys.size())},
                                 {"suppressed_acoustic", count(aux.suppressedAcoustic.size())},
                                 {"suppressed_names", count(aux.suppressedNames.size())},
                                 {"threshold", fmt::format("{}", in_.threshold)}});
    if (stop_.stop_requested())
        return std::nullopt;

    listFindings(r, std::move(prints.groups), prints.fingerprinted, aux, in_.showSuppressed);
    clock_.step("names");
    std::unordered_set<UUID> members = findingMembers(r);
    try {
        r.tracksByID.reserve(members.size());
        for (Track& t : store_.tracksWithIDs({members.begin(), members.end()}))
            r.tracksByID.emplace(t.id, std::move(t));
    } catch (const std::exception& e) {
        return failed(e);
    }
    clock_.step("members");
    chooseWinners(r);
    prepareList(r, in_);
    r.listed = std::move(members);
    r.end = DuplicateReview::End::ready;
    clock_.step("rank");
    clock_.write(debugLog_);
    log_("refresh end: ready",
         {{"groups", count(r.acousticGroups.size())}, {"collisions", count(r.nameCollisions.size())}});
    return r;
}

// The prints pass through in their stored form, a few times over, in one read of the library shared
// out among the grouping's threads: the grouping never holds them all. Once the read has counted the
// listed tracks, the name keys and the suppressions are read on a thread of their own (`auxRead`).
PrintRead Refresh::readPrints(std::future<Aux>& auxRead) {
    const std::size_t slices = DuplicateFinder::threadCount();
    PrintRead out;
    std::vector<std::vector<UUID>> fingerprintedBySlice(slices);
    store_.readStoredPrints(in_.sourceIDs, slices, [&](const FingerprintRepository::StoredRunsSlices& read) {
        out.trackCount = read.listedTracks();
        clock_.step("count");
        log_("refresh: loaded tracks from DB",
             {{"df_track_count", count(out.trackCount)}, {"df_sources", count(in_.sourceIDs.size())}});
        if (out.trackCount == 0)
            return;
        if (stop_.stop_requested())
            throw Stopped{};
        auxRead = std::async(std::launch::async, [this] { return readAux(); });
        out.groups = groupPrints(read, fingerprintedBySlice, out.trackCount);
    });
    for (auto& ids : fingerprintedBySlice)
        out.fingerprinted.insert(ids.begin(), ids.end());
    return out;
}

std::vector<AcousticGroup> Refresh::groupPrints(const FingerprintRepository::StoredRunsSlices& read,
                                                std::vector<std::vector<UUID>>& fingerprintedBySlice,
                                                std::size_t trackCount) {
    // Each slice's flag is its own thread's.
    std::vector<unsigned char> firstPass(read.sliceCount(), 1);
    fingerprintedBySlice.resize(read.sliceCount());
    const DuplicateFinder::PrintSlicePass prints = [&](std::size_t slice,
                                                       const DuplicateFinder::PrintEach& each) {
        read.pass(slice, [&](const FingerprintRepository::StoredRuns& stored) {
            if (stop_.stop_requested())
                throw Stopped{};
            if (stored.runs.empty())
                return;
            if (firstPass[slice])
                fingerprintedBySlice[slice].push_back(stored.trackID);
            // A print of another version was made from another span or rate of the audio: comparing
            // it with a current one would miss real duplicates, so it waits to be made again.
            if (stored.analyzerVersion == AnalyzerVersions::fingerprint)
                each(stored.trackID, stored.durationSeconds, stored.runs);
        });
        firstPass[slice] = 0;
    };
    // Two passes for a library of four-minute tracks (about 2,000 hashes each), with room to spare so
    // that no third pass reads every print again for a few values: a larger library holds more at once
    // rather than read its prints many times over.
    const std::size_t valuesPerPass = std::max(DuplicateFinder::kValuesPerPass, trackCount * 1100);
    return DuplicateFinder::acousticGroups(prints, read.sliceCount(), trackCount, in_.threshold,
                                           valuesPerPass);
}

// Runs beside the read of the prints; its reads are unmapped too, like every read of the refresh.
Aux Refresh::readAux() {
    const DatabasePool::UnmappedReads unmappedHere;
    Aux a;
    a.nameKeys = store_.loadNameKeys(in_.sourceIDs);
    a.suppressedAcoustic = suppressions(store_, SuppressionKind::acoustic, log_);
    a.suppressedNames = suppressions(store_, SuppressionKind::nameCollision, log_);
    return a;
}

DuplicateReview Refresh::failed(const std::exception& e) const {
    // A store that cannot be read is not an empty folder list: the tab says what failed.
    DuplicateReview r;
    r.end = DuplicateReview::End::failed;
    r.error = "The library could not be read: " + storeFailureSummary(e) + ".";
    log_("refresh end: failed", {{"error", e.what()}});
    return r;
}

} // namespace

DuplicateJob::DuplicateJob() : channel_(std::make_shared<DuplicateEventChannel>()) {}

DuplicateJob::~DuplicateJob() {
    channel_->cancel();
    if (thread_.joinable())
        thread_.join();
}

std::optional<DuplicateReview> DuplicateJob::review(PersistenceController* store,
                                                    KestruneSupport::DebugLog& log,
                                                    const DuplicateRefreshRequest& in, std::stop_token stop) {
    const RefreshLog logRefresh{log};
    logRefresh("refresh begin", in.beginFields);
    // Every read of the refresh leaves the file unmapped: the small tables' pages lie among the
    // prints', and a mapped read of them would leave much of the file resident in the window's
    // process for as long as the library is open.
    const DatabasePool::UnmappedReads unmapped;
    if (!store) {
        logRefresh("refresh: loaded tracks from DB",
                   {{"df_track_count", "0"}, {"df_sources", count(in.sourceIDs.size())}});
        logRefresh("refresh end: noTracks");
        return DuplicateReview{};
    }
    releaseMappedPages(*store, logRefresh);
    if (in.suppress)
        storeSuppression(*store, *in.suppress, logRefresh);
    return Refresh(*store, log, in, std::move(stop)).run();
}

std::unique_ptr<DuplicateJob> DuplicateJob::refresh(PersistenceController* store,
                                                    KestruneSupport::DebugLog& log,
                                                    DuplicateRefreshRequest request) {
    std::unique_ptr<DuplicateJob> job(new DuplicateJob());
    job->thread_ = std::jthread([channel = job->channel_, store, &log, request = std::move(request)] {
        if (auto r = review(store, log, request, channel->stopToken()))
            channel->send(DuplicateEvents::Refreshed{std::move(*r)});
        channel->finish();
    });
    return job;
}

} // namespace KestruneCore
