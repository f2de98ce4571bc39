#include "App/Library/TrackCompatibility.h"

#include <QCoreApplication>

#include "KestruneSupport/PathText.h"

using namespace KestruneCore;

namespace {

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

TrackCompatibility::TrackCompatibility(ContainerProbeJob::Probe probe, std::chrono::milliseconds stallLimit,
                                       KestruneSupport::DebugLog& log, QObject* parent)
    : QObject(parent), probe_(std::move(probe)), stallLimit_(stallLimit), log_(log) {}

TrackCompatibility::~TrackCompatibility() {
    jobs_.clear();
}

void TrackCompatibility::recompute(const std::vector<Track>& tracks,
                                   const std::vector<DeviceProfile>& profiles) {
    std::unordered_map<KestruneSupport::UUID, Compatibility> cache;
    std::vector<FileFingerprint> unprobed;
    if (!profiles.empty()) {
        cache.reserve(tracks.size());
        // Only the listed files' probes are kept, so that the map does not grow with every folder.
        std::unordered_map<FileFingerprint, ProbedFile> kept;
        for (const auto& t : tracks) {
            if (!isAnalysed(t))
                continue;
            // An unknown container never counts as a mismatch: a file not probed yet is checked on its
            // codec, rate and depth until its probe lands.
            ContainerKind probed = ContainerKind::unknown;
            if (probe_) {
                if (auto it = probed_.find(t.fingerprint); it != probed_.end()) {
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
        probed_ = std::move(kept);
    }
    byTrackID_ = std::move(cache);
    emit changed();
    if (!unprobed.empty())
        probe(std::move(unprobed));
}

void TrackCompatibility::update(const Track& t, const std::vector<DeviceProfile>& profiles) {
    if (!isAnalysed(t)) {
        byTrackID_.erase(t.id);
        return;
    }
    auto probed = probed_.find(t.fingerprint);
    byTrackID_[t.id] =
        verdict(t, probed == probed_.end() ? ContainerKind::unknown : probed->second.kind, profiles);
}

void TrackCompatibility::forget(const std::set<KestruneSupport::UUID>& ids) {
    for (const auto& id : ids)
        byTrackID_.erase(id);
}

// Reading a file's first bytes can stall on a slow or sleeping disk, so the core's probe job reads
// them and gives up on a read past the stall limit; its outcomes check the tracks again.
void TrackCompatibility::probe(std::vector<FileFingerprint> files) {
    probing_.insert(files.begin(), files.end());
    std::erase_if(jobs_, [](const auto& job) { return !job->running(); });
    jobs_.push_back(std::make_unique<JobWatcher<ContainerProbeOutcome>>(
        ContainerProbeJob::start(std::move(files), probe_, stallLimit_),
        [this](std::vector<ContainerProbeOutcome> outcomes) {
            for (auto& r : outcomes) {
                probing_.erase(r.file);
                if (r.failure)
                    log_.log("library",
                             r.stalled ? "container probe stalled, abandoned" : "container probe FAILED",
                             {{"path", KestruneSupport::storedPathText(r.file.absolutePath)},
                              {"error", *r.failure}});
                probed_[r.file] = ProbedFile{r.kind, std::move(r.failure)};
            }
            emit probed();
        }));
}

std::optional<std::string> TrackCompatibility::unreadableReason(const FileFingerprint& file) const {
    const auto it = probed_.find(file);
    return it == probed_.end() ? std::nullopt : it->second.failure;
}

void TrackCompatibility::awaitProbes() {
    while (!probing_.empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
