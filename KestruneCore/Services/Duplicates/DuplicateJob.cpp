#include "KestruneCore/Services/Duplicates/DuplicateJob.h"

#include <exception>
#include <functional>
#include <set>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "KestruneCore/Services/Library/PersistenceController.h"

namespace KestruneCore {

namespace {

std::string count(std::size_t n) {
    return fmt::format("{}", n);
}

// Thrown inside the read of the prints when the job is stopped.
struct Stopped {};

std::unordered_set<std::string>
suppressions(PersistenceController& store, SuppressionKind kind,
             const std::function<void(const std::string&, const DebugLog::Fields&)>& log) {
    try {
        const std::set<std::string> stored = store.loadSuppressions(kind);
        return {stored.begin(), stored.end()};
    } catch (const std::exception& e) {
        log("refresh: suppressions unreadable", {{"kind", toString(kind)}, {"error", e.what()}});
        return {};
    }
}

// The winner of each group (the best keep-score, the first member on a tie) and the default
// selection: every other member of every group that is not suppressed.
void chooseWinners(DuplicateReview& r) {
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

} // namespace

DuplicateJob::DuplicateJob() : channel_(std::make_shared<DuplicateEventChannel>()) {}

DuplicateJob::~DuplicateJob() {
    channel_->cancel();
    if (thread_.joinable())
        thread_.join();
}

std::optional<DuplicateReview> DuplicateJob::review(PersistenceController* store, DebugLog& log,
                                                    const DuplicateRefreshRequest& in, std::stop_token stop) {
    const auto dfvm = [&log](const std::string& message, const DebugLog::Fields& fields = {}) {
        log.log("DFVM", message, fields);
    };
    dfvm("refresh begin", in.beginFields);
    // Every read of the refresh leaves the file unmapped: the small tables' pages lie among the
    // prints', and a mapped read of them would leave much of the file resident in the window's
    // process for as long as the library is open.
    const DatabasePool::UnmappedReads unmapped;
    DuplicateReview r;
    const auto failed = [&](const std::exception& e) {
        // A store that cannot be read is not an empty folder list: the tab says what failed.
        r = DuplicateReview{};
        r.end = DuplicateReview::End::failed;
        r.error = e.what();
        dfvm("refresh end: failed", {{"error", r.error}});
        return r;
    };
    if (store && in.suppress) {
        const bool group = in.suppress->kind == SuppressionKind::acoustic;
        try {
            store->addSuppression(in.suppress->kind, in.suppress->signature, in.suppress->trackIDs,
                                  std::nullopt);
        } catch (const std::exception& e) {
            // The finding stays listed after the refresh; the log says why.
            dfvm(group ? "suppressGroup: not stored" : "suppressCollision: not stored",
                 {{group ? "group_id" : "key", in.suppress->signature}, {"error", e.what()}});
        }
    }
    try {
        r.trackCount = store ? store->countListedTracks(in.sourceIDs) : 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
    dfvm("refresh: loaded tracks from DB",
         {{"df_track_count", count(r.trackCount)}, {"df_sources", count(in.sourceIDs.size())}});
    if (r.trackCount == 0) {
        dfvm("refresh end: noTracks");
        return r;
    }
    if (stop.stop_requested())
        return std::nullopt;

    // The prints pass through in their stored form: each leaves only its distinct hash values.
    PrintSets prints;
    std::unordered_set<UUID> fingerprinted;
    std::unordered_map<UUID, std::string> nameKeys;
    try {
        store->forEachStoredPrint(in.sourceIDs, [&](const FingerprintRepository::StoredRuns& stored) {
            if (stop.stop_requested())
                throw Stopped{};
            if (stored.runs.empty())
                return;
            fingerprinted.insert(stored.trackID);
            // A print of another version was made from another span or rate of the audio: comparing
            // it with a current one would miss real duplicates, so it waits to be made again.
            if (stored.analyzerVersion == AnalyzerVersions::fingerprint)
                prints.addRuns(stored.trackID, stored.durationSeconds, stored.runs);
        });
        dfvm("refresh: loaded fingerprints",
             {{"fingerprint_count", count(fingerprinted.size())}, {"track_count", count(r.trackCount)}});
        nameKeys = store->loadNameKeys(in.sourceIDs);
    } catch (const Stopped&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        return failed(e);
    }
    if (fingerprinted.empty()) {
        r.end = DuplicateReview::End::noFingerprints;
        dfvm("refresh end: noFingerprints");
        return r;
    }
    const auto logLine = [&](const std::string& m, const DebugLog::Fields& f) { dfvm(m, f); };
    const auto suppressedAcoustic = suppressions(*store, SuppressionKind::acoustic, logLine);
    const auto suppressedNames = suppressions(*store, SuppressionKind::nameCollision, logLine);
    dfvm("refresh: loaded aux", {{"name_key_count", count(nameKeys.size())},
                                 {"suppressed_acoustic", count(suppressedAcoustic.size())},
                                 {"suppressed_names", count(suppressedNames.size())},
                                 {"threshold", fmt::format("{}", in.threshold)}});
    if (stop.stop_requested())
        return std::nullopt;

    // One grouping serves both lists: the suppressed groups are set apart afterwards, and the name
    // collisions are those the listed groups do not explain.
    DuplicateFindings all = DuplicateFinder::find(std::move(prints), fingerprinted, {}, in.threshold, {}, {});
    std::vector<AcousticGroup> suppressedGroups;
    for (AcousticGroup& g : all.acousticGroups)
        (suppressedAcoustic.contains(g.id) ? suppressedGroups : r.acousticGroups).push_back(std::move(g));
    r.nameCollisions =
        DuplicateFinder::nameCollisions(r.acousticGroups, nameKeys, fingerprinted, suppressedNames);
    if (in.showSuppressed && (!suppressedAcoustic.empty() || !suppressedNames.empty())) {
        // The suppressed findings as they stand today, listed after the others.
        std::vector<AcousticGroup> everyGroup = r.acousticGroups;
        everyGroup.insert(everyGroup.end(), suppressedGroups.begin(), suppressedGroups.end());
        for (auto& n : DuplicateFinder::nameCollisions(everyGroup, nameKeys, fingerprinted, {}))
            if (suppressedNames.contains(n.id)) {
                r.suppressedCollisionIDs.insert(n.id);
                r.nameCollisions.push_back(std::move(n));
            }
        for (auto& g : suppressedGroups) {
            r.suppressedGroupIDs.insert(g.id);
            r.acousticGroups.push_back(std::move(g));
        }
    }

    std::unordered_set<UUID> members;
    for (const auto& g : r.acousticGroups)
        members.insert(g.trackIDs.begin(), g.trackIDs.end());
    for (const auto& n : r.nameCollisions)
        members.insert(n.trackIDs.begin(), n.trackIDs.end());
    try {
        for (Track& t : store->tracksWithIDs({members.begin(), members.end()}))
            r.tracksByID.emplace(t.id, std::move(t));
    } catch (const std::exception& e) {
        return failed(e);
    }
    chooseWinners(r);
    r.end = DuplicateReview::End::ready;
    dfvm("refresh end: ready",
         {{"groups", count(r.acousticGroups.size())}, {"collisions", count(r.nameCollisions.size())}});
    return r;
}

std::unique_ptr<DuplicateJob> DuplicateJob::refresh(PersistenceController* store, DebugLog& log,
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
