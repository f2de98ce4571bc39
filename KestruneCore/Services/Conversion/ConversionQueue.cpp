#include "KestruneCore/Services/Conversion/ConversionQueue.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace KestruneCore {

namespace {

bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

ContainerKind targetContainer(const ConversionKind& kind) {
    if (auto remux = kind.remuxContainer())
        return *remux;
    return kind.plan()->targetContainer;
}

} // namespace

std::vector<ConversionJob> ConversionQueue::pending() const {
    std::vector<ConversionJob> out;
    std::copy_if(jobs_.begin(), jobs_.end(), std::back_inserter(out),
                 [this](const ConversionJob& j) { return !completed_.contains(j.id); });
    return out;
}

bool ConversionQueue::beginRun() {
    if (running_ || !outputFolder_ || pending().empty())
        return false;
    running_ = true;
    return true;
}

void ConversionQueue::setOutputFolder(fs::path folder) {
    outputFolder_ = std::move(folder);
    for (auto& job : jobs_)
        if (!completed_.contains(job.id) && current_ != job.id)
            job.outputURL = plannedOutputURL(job.sourceURL, job.kind, outputFolder_);
}

bool ConversionQueue::clear() {
    if (running_)
        return false;
    jobs_.clear();
    completed_.clear();
    failed_.clear();
    notConvertible_.clear();
    return true;
}

bool ConversionQueue::remove(const KestruneSupport::UUID& jobID) {
    if (running_)
        return false;
    std::erase_if(jobs_, [&](const ConversionJob& j) { return j.id == jobID; });
    completed_.erase(jobID);
    failed_.erase(jobID);
    return true;
}

bool ConversionQueue::apply(const ConversionEvent& event) {
    const auto forgetUnconvertible = [&] {
        return std::erase_if(notConvertible_,
                             [&](const NotConvertible& n) { return n.trackID == event.trackID; }) > 0;
    };
    const auto findJob = [&](const KestruneSupport::UUID& id) {
        return std::find_if(jobs_.begin(), jobs_.end(), [&](const ConversionJob& j) { return j.id == id; });
    };
    switch (event.kind) {
    case ConversionEvent::Kind::planned: {
        if (!event.job || std::any_of(jobs_.begin(), jobs_.end(),
                                      [&](const ConversionJob& j) { return j.trackID == event.trackID; }))
            return false;
        ConversionJob job = *event.job;
        job.outputURL = plannedOutputURL(job.sourceURL, job.kind, outputFolder_);
        jobs_.push_back(std::move(job));
        forgetUnconvertible();
        return true;
    }
    case ConversionEvent::Kind::notConvertible:
        forgetUnconvertible();
        notConvertible_.push_back({event.trackID, event.fileName, event.deviceNames});
        return true;
    case ConversionEvent::Kind::playable:
        return forgetUnconvertible();
    case ConversionEvent::Kind::started:
        if (!event.job)
            return false;
        if (auto it = findJob(event.job->id); it != jobs_.end())
            it->outputURL = event.job->outputURL;
        current_ = event.job->id;
        return true;
    case ConversionEvent::Kind::converted:
        if (!event.job)
            return false;
        completed_.insert(event.job->id);
        failed_.erase(event.job->id);
        current_.reset();
        return true;
    case ConversionEvent::Kind::failed:
        if (!event.job)
            return false;
        failed_[event.job->id] = event.reason;
        current_.reset();
        return true;
    case ConversionEvent::Kind::planFinished:
        return false;
    case ConversionEvent::Kind::runFinished:
        if (!running_)
            return false;
        running_ = false;
        current_.reset();
        return true;
    }
    return false;
}

std::string ConversionQueue::outputExtension(const ConversionKind& kind) {
    switch (targetContainer(kind)) {
    case ContainerKind::mp3:
        return "mp3";
    case ContainerKind::mp4:
        return "m4a";
    case ContainerKind::wav:
        return "wav";
    case ContainerKind::aiff:
        return "aiff";
    case ContainerKind::flac:
        return "flac";
    case ContainerKind::ogg:
        return "ogg";
    case ContainerKind::unknown:
        return "m4a";
    }
    return "m4a";
}

fs::path ConversionQueue::plannedOutputURL(const fs::path& source, const ConversionKind& kind,
                                           const std::optional<fs::path>& folder) {
    const std::string name = source.stem().string() + "." + outputExtension(kind);
    return folder ? *folder / name : source.parent_path() / name;
}

fs::path ConversionQueue::uniqueOutputURL(const fs::path& source, const ConversionKind& kind,
                                          const fs::path& folder, const std::set<fs::path>& taken) {
    const std::string base = source.stem().string();
    const std::string extension = "." + outputExtension(kind);
    const fs::path sourceNormal = source.lexically_normal();
    for (int n = 0;; ++n) {
        const fs::path candidate =
            folder / (n == 0 ? base + extension : fmt::format("{} ({}){}", base, n, extension));
        if (taken.contains(candidate) || candidate.lexically_normal() == sourceNormal ||
            somethingAt(candidate))
            continue;
        return candidate;
    }
}

} // namespace KestruneCore
