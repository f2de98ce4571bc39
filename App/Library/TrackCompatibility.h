#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QObject>

#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Probe/ContainerProbeJob.h"
#include "KestruneSupport/DebugLog.h"

// The listed tracks' verdicts against the selected players. A verdict needs the file's container,
// which only its first bytes show: tracks whose container has not been probed yet are checked
// without it at once, and the core's probe job reads the containers off the GUI thread; `probed`
// then asks for the list to be checked again. Lives on the GUI thread.
class TrackCompatibility : public QObject {
    Q_OBJECT
public:
    // The container a file's first bytes show (see ContainerProbeJob::Probe); none: no probes.
    TrackCompatibility(KestruneCore::ContainerProbeJob::Probe probe, std::chrono::milliseconds stallLimit,
                       KestruneSupport::DebugLog& log, QObject* parent = nullptr);
    // The probe jobs stop with their watchers; a read stuck on a hung mount is left to its thread.
    ~TrackCompatibility() override;

    const std::unordered_map<KestruneSupport::UUID, KestruneCore::Compatibility>& byTrackID() const {
        return byTrackID_;
    }
    // Checks every analysed track again and probes the files not probed yet.
    void recompute(const std::vector<KestruneCore::Track>& tracks,
                   const std::vector<KestruneCore::DeviceProfile>& profiles);
    // One row's verdict after its values changed: none while it is being analysed, its own once it is.
    void update(const KestruneCore::Track& track, const std::vector<KestruneCore::DeviceProfile>& profiles);
    void forget(const std::set<KestruneSupport::UUID>& ids);
    // Why a listed file could not be probed (not a regular file, a probe that stalled), if it could not.
    std::optional<std::string> unreadableReason(const KestruneCore::FileFingerprint& file) const;
    // Waits for the probes in flight, running the event loop (tests); an abandoned probe no longer
    // counts as in flight.
    void awaitProbes();

signals:
    void changed();
    // Probes landed: the listed tracks want checking again.
    void probed();

private:
    void probe(std::vector<KestruneCore::FileFingerprint> files);

    // Probed containers of the listed files, by identity, so that a changed file is probed again;
    // a file that could not be read keeps its reason.
    struct ProbedFile {
        KestruneCore::ContainerKind kind = KestruneCore::ContainerKind::unknown;
        std::optional<std::string> failure;
    };
    KestruneCore::ContainerProbeJob::Probe probe_;
    std::chrono::milliseconds stallLimit_;
    KestruneSupport::DebugLog& log_;
    std::unordered_map<KestruneSupport::UUID, KestruneCore::Compatibility> byTrackID_;
    std::unordered_map<KestruneCore::FileFingerprint, ProbedFile> probed_;
    std::unordered_set<KestruneCore::FileFingerprint> probing_;
    std::vector<std::unique_ptr<JobWatcher<KestruneCore::ContainerProbeOutcome>>> jobs_;
};
