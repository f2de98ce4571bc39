#include "KestruneCore/Services/Conversion/ConversionRunner.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "KestruneCore/Services/Conversion/ConversionPlanner.h"
#include "KestruneCore/Services/Conversion/ConversionQueue.h"
#include "KestruneCore/Services/Conversion/SafeConverter.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"
#include "KestruneCore/Services/Probe/ContainerProber.h"
#include "KestruneSupport/ReadOnlyFile.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

constexpr const char* kCategory = "conversion";

std::string count(std::size_t n) {
    return fmt::format("{}", n);
}

ConversionEvent jobEvent(ConversionEvent::Kind kind, const ConversionJob& job) {
    ConversionEvent e;
    e.kind = kind;
    e.trackID = job.trackID;
    e.job = job;
    return e;
}

// The job's failure in plain words, or nothing when its output is in place. The particulars go to
// the debug log.
std::optional<std::string> convertOne(const ConversionJob& job, KestruneSupport::DebugLog& log) {
    const auto failed = [&](std::string reason, const std::string& detail) {
        log.log(kCategory, "job_failed",
                {{"source", KestruneSupport::storedPathText(job.sourceURL)},
                 {"output", KestruneSupport::storedPathText(job.outputURL)},
                 {"error", detail}});
        return std::optional<std::string>(std::move(reason));
    };
    std::error_code ec;
    fs::create_directories(job.outputURL.parent_path(), ec);
    if (ec) {
        const SafeConverter::ConversionError error =
            SafeConverter::ConversionError::writerFailed(SafeConverter::UnderlyingError{
                "POSIX", ec.value(), "Cannot create the output folder: " + ec.message()});
        return failed(error.userMessage(), error.what());
    }
    try {
        if (auto remux = job.kind.remuxContainer())
            SafeConverter::remux(job.sourceURL, job.outputURL, *remux);
        else
            SafeConverter::convert(job.sourceURL, job.outputURL, *job.kind.plan());
        return std::nullopt;
    } catch (const SafeConverter::ConversionError& e) {
        return failed(e.userMessage(), e.what());
    } catch (const std::exception& e) {
        return failed("The file could not be converted.", e.what());
    }
}

} // namespace

ConversionTask::~ConversionTask() {
    events_->requestStop();
    if (worker_.joinable())
        worker_.join();
}

ConversionRunner::ConversionRunner(Probe probe, KestruneSupport::DebugLog& debugLog)
    : probe_(std::move(probe)), debugLog_(debugLog) {
    if (!probe_)
        probe_ = [](const fs::path& path) -> std::optional<ContainerKind> {
            // An unreadable file is queued all the same: its job fails with the converter's reason.
            if (KestruneSupport::unreadableFileReason(path))
                return std::nullopt;
            try {
                return ContainerProber::probe(path).kind;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
}

std::unique_ptr<ConversionTask> ConversionRunner::plan(std::vector<Track> tracks,
                                                       std::vector<DeviceProfile> profiles) const {
    std::unique_ptr<ConversionTask> task(new ConversionTask());
    task->events_ = std::make_shared<KestruneSupport::EventChannel<ConversionEvent>>();
    task->worker_ =
        std::thread([self = *this, events = task->events_, tracks = std::move(tracks),
                     profiles = std::move(profiles)] { self.runPlan(tracks, profiles, *events); });
    return task;
}

std::unique_ptr<ConversionTask> ConversionRunner::run(std::vector<ConversionJob> jobs,
                                                      fs::path outputFolder) const {
    std::unique_ptr<ConversionTask> task(new ConversionTask());
    task->events_ = std::make_shared<KestruneSupport::EventChannel<ConversionEvent>>();
    task->worker_ =
        std::thread([self = *this, events = task->events_, jobs = std::move(jobs),
                     outputFolder = std::move(outputFolder)] { self.runJobs(jobs, outputFolder, *events); });
    return task;
}

void ConversionRunner::runPlan(const std::vector<Track>& tracks, const std::vector<DeviceProfile>& profiles,
                               KestruneSupport::EventChannel<ConversionEvent>& events) const {
    ConversionEvent end;
    end.kind = ConversionEvent::Kind::planFinished;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (events.stopRequested()) {
            end.cancelled = static_cast<int>(tracks.size() - i);
            break;
        }
        const Track& track = tracks[i];
        const std::optional<ContainerKind> probed = probe_(track.url());
        std::optional<ContainerProber::ProbedContainer> probedContainer;
        if (probed)
            probedContainer = ContainerProber::ProbedContainer{*probed};
        ConversionEvent e;
        e.trackID = track.id;
        if (const auto kind = ConversionPlanner::plan(track, probedContainer, profiles)) {
            e.kind = ConversionEvent::Kind::planned;
            e.job = ConversionJob{KestruneSupport::UUID::random(), track.id, track.url(),
                                  ConversionQueue::plannedOutputURL(track.url(), *kind, std::nullopt), *kind};
        } else if (!profiles.empty() && !DeviceCompatibilityChecker::check(track, probed, profiles).ok) {
            // No plan, and the players cannot take the file as it is: none of the outputs they all
            // accept can be made from it.
            e.kind = ConversionEvent::Kind::notConvertible;
            e.fileName = track.url().filename().string();
            for (const DeviceProfile& p : profiles)
                e.deviceNames.push_back(p.displayName);
        } else {
            e.kind = ConversionEvent::Kind::playable;
        }
        events.send(std::move(e));
        ++end.processed;
    }
    events.send(std::move(end));
    events.finish();
}

void ConversionRunner::runJobs(const std::vector<ConversionJob>& jobs, const fs::path& outputFolder,
                               KestruneSupport::EventChannel<ConversionEvent>& events) const {
    debugLog_.log(kCategory, "run_start",
                  {{"jobs", count(jobs.size())}, {"folder", KestruneSupport::storedPathText(outputFolder)}});
    ConversionEvent end;
    end.kind = ConversionEvent::Kind::runFinished;
    std::set<fs::path> taken;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (events.stopRequested()) {
            end.cancelled = static_cast<int>(jobs.size() - i);
            break;
        }
        ConversionJob job = jobs[i];
        job.outputURL = ConversionQueue::uniqueOutputURL(job.sourceURL, job.kind, outputFolder, taken);
        taken.insert(job.outputURL);
        events.send(jobEvent(ConversionEvent::Kind::started, job));
        if (auto failure = convertOne(job, debugLog_)) {
            ++failures;
            ConversionEvent e = jobEvent(ConversionEvent::Kind::failed, job);
            e.reason = std::move(*failure);
            events.send(std::move(e));
        } else {
            events.send(jobEvent(ConversionEvent::Kind::converted, job));
        }
        ++end.processed;
    }
    debugLog_.log(kCategory, "run_complete",
                  {{"converted", count(static_cast<std::size_t>(end.processed) - failures)},
                   {"failed", count(failures)},
                   {"cancelled", count(static_cast<std::size_t>(end.cancelled))}});
    events.send(std::move(end));
    events.finish();
}

} // namespace KestruneCore
