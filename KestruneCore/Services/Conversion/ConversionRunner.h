#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KestruneCore/Models/ConversionJob.h"
#include "KestruneCore/Models/DeviceProfile.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/EventChannel.h"

namespace KestruneCore {

// One event of the converter's jobs. Planning sends `planned`, `notConvertible` or `playable` per
// track and ends with `planFinished`; a run sends `started` then `converted` or `failed` per job and
// ends with `runFinished`. The end comes also after a stop.
struct ConversionEvent {
    enum class Kind {
        planned,
        notConvertible,
        playable,
        planFinished,
        started,
        converted,
        failed,
        runFinished
    };
    Kind kind = Kind::runFinished;
    KestruneSupport::UUID trackID{};
    // planned: the new job; started: the job with the name
    // its output will get; converted, failed: the job.
    std::optional<ConversionJob> job{};
    // notConvertible: the file's name and the players that cannot be given it.
    std::string fileName{};
    std::vector<std::string> deviceNames{};
    // failed: why, in plain words (the details are in the debug log).
    std::string reason{};
    // planFinished, runFinished: how many items were handled and how many were never tried because of a stop.
    int processed = 0;
    int cancelled = 0;
};

// A running planning or conversion job. Events arrive on `events()` (or `channel()`, for a watcher
// that shares it). `requestStop()` stops it before its next item (the file in hand finishes, so no
// partial output is left) and the stream still ends with its end event; cancelling the channel stops it
// the same way without the events. Destroying the job stops it and waits for the file in hand.
class ConversionTask {
public:
    ~ConversionTask();
    ConversionTask(const ConversionTask&) = delete;
    ConversionTask& operator=(const ConversionTask&) = delete;

    KestruneSupport::EventChannel<ConversionEvent>& events() { return *events_; }
    const std::shared_ptr<KestruneSupport::EventChannel<ConversionEvent>>& channel() const { return events_; }
    void requestStop() { events_->requestStop(); }

private:
    friend class ConversionRunner;
    ConversionTask() = default;

    std::shared_ptr<KestruneSupport::EventChannel<ConversionEvent>> events_;
    std::thread worker_;
};

// The converter's file work, on threads of its own: probing and planning the tracks sent to it,
// and converting a queue's jobs one after another. The log must outlive the tasks.
class ConversionRunner {
public:
    // The container a file really holds (it reads the file's first bytes); nullopt when unknown.
    using Probe = std::function<std::optional<ContainerKind>(const std::filesystem::path&)>;

    explicit ConversionRunner(Probe probe = {},
                              KestruneSupport::DebugLog& debugLog = KestruneSupport::DebugLog::shared());

    // Probes each track's file and plans what makes it playable on every one of the players: a job
    // (its output named beside the source; the queue names it for its folder), "not convertible" for
    // those no plan can serve, or "playable" when the players already take the file as it is.
    std::unique_ptr<ConversionTask> plan(std::vector<Track> tracks,
                                         std::vector<DeviceProfile> profiles) const;

    // Converts the jobs in order into `outputFolder` (created when missing). Each output gets the
    // first free name (see ConversionQueue::uniqueOutputURL): never an existing file, never its
    // source, never a name an earlier job of this run took. A failed job never stops the run.
    std::unique_ptr<ConversionTask> run(std::vector<ConversionJob> jobs,
                                        std::filesystem::path outputFolder) const;

    // The same two jobs on the calling thread; `events` is finished at the end.
    void runPlan(const std::vector<Track>& tracks, const std::vector<DeviceProfile>& profiles,
                 KestruneSupport::EventChannel<ConversionEvent>& events) const;
    void runJobs(const std::vector<ConversionJob>& jobs, const std::filesystem::path& outputFolder,
                 KestruneSupport::EventChannel<ConversionEvent>& events) const;

private:
    Probe probe_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
