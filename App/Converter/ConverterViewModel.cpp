#include "App/Converter/ConverterViewModel.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>

#include "App/Library/LibraryViewModel.h"
#include "App/Shell/NavigationModel.h"
#include "KestruneCore/Services/Conversion/ConversionPlanner.h"
#include "KestruneCore/Services/Conversion/SafeConverter.h"
#include "KestruneCore/Services/Devices/DeviceCompatibilityChecker.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

using Watcher = QFutureWatcher<std::optional<std::string>>;

bool somethingAt(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

ContainerKind targetContainer(const ConversionKind& kind) {
    if (auto remux = kind.remuxContainer())
        return *remux;
    return kind.plan()->targetContainer;
}

// Runs on a worker thread: the job's failure text, or nothing when the output is in place.
std::optional<std::string> convertOne(const ConversionJob& job, const fs::path& output) {
    try {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        if (ec)
            throw fs::filesystem_error("Cannot create the output folder", output.parent_path(), ec);
        if (auto remux = job.kind.remuxContainer())
            SafeConverter::remux(job.sourceURL, output, *remux);
        else
            SafeConverter::convert(job.sourceURL, output, *job.kind.plan());
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

} // namespace

ConverterViewModel::ConverterViewModel(Probe probe, QObject* parent)
    : QObject(parent), probe_(std::move(probe)) {
    if (!probe_)
        probe_ = [](const std::string& path) -> std::optional<ContainerKind> {
            // An unreadable file is queued all the same; its job fails with the converter's reason.
            try {
                return LibraryViewModel::Environment::standardContainerProbe(path);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
}

ConverterViewModel::~ConverterViewModel() {
    // A conversion in flight finishes its file (a half-written output is never left behind).
    if (worker_)
        static_cast<Watcher*>(worker_)->waitForFinished();
}

void ConverterViewModel::setOutputFolderURL(const fs::path& folder) {
    outputFolderURL_ = folder;
    // The planned names of waiting jobs follow the folder they will be written to.
    for (auto& job : queue_)
        if (!completedJobIDs_.contains(job.id) && currentJobID_ != job.id)
            job.outputURL = plannedOutputURL(job.sourceURL, job.kind, outputFolderURL_);
    emit outputFolderURLChanged();
    emit queueChanged();
}

bool ConverterViewModel::enqueue(const Track& track, const std::vector<DeviceProfile>& targetProfiles) {
    for (const auto& job : queue_)
        if (job.trackID == track.id)
            return true;
    const fs::path source = track.url();
    const std::optional<ContainerKind> probed = probe_(track.fingerprint.absolutePath);
    std::optional<ContainerProber::ProbedContainer> probedContainer;
    if (probed)
        probedContainer = ContainerProber::ProbedContainer{*probed};
    const auto kind = ConversionPlanner::plan(track, probedContainer, targetProfiles);
    if (!kind) {
        // No plan: either every player already takes the file, or none of the outputs they all
        // accept can be made from it. The second is told in the tab.
        if (!targetProfiles.empty() && !DeviceCompatibilityChecker::check(track, probed, targetProfiles).ok) {
            std::erase_if(notConvertible_, [&](const NotConvertible& n) { return n.trackID == track.id; });
            NotConvertible entry{track.id, source.filename().string(), {}};
            for (const auto& p : targetProfiles)
                entry.deviceNames.push_back(p.displayName);
            notConvertible_.push_back(std::move(entry));
            emit notConvertibleChanged();
        }
        return false;
    }
    queue_.push_back(ConversionJob{UUID::random(), track.id, source,
                                   plannedOutputURL(source, *kind, outputFolderURL_), *kind});
    if (std::erase_if(notConvertible_, [&](const NotConvertible& n) { return n.trackID == track.id; }))
        emit notConvertibleChanged();
    emit queueChanged();
    return true;
}

void ConverterViewModel::clear() {
    if (isRunning_)
        return;
    queue_.clear();
    completedJobIDs_.clear();
    failedJobIDs_.clear();
    notConvertible_.clear();
    emit queueChanged();
    emit jobStatesChanged();
    emit notConvertibleChanged();
}

void ConverterViewModel::remove(const UUID& jobID) {
    if (isRunning_)
        return;
    std::erase_if(queue_, [&](const ConversionJob& j) { return j.id == jobID; });
    completedJobIDs_.erase(jobID);
    failedJobIDs_.erase(jobID);
    emit queueChanged();
    emit jobStatesChanged();
}

void ConverterViewModel::runAll() {
    if (isRunning_ || queue_.empty() || !outputFolderURL_)
        return;
    isRunning_ = true;
    runSnapshot_.clear();
    for (const auto& job : queue_)
        runSnapshot_.push_back(job.id);
    runNext_ = 0;
    runOutputs_.clear();
    emit runStateChanged();
    startNextJob();
}

void ConverterViewModel::startNextJob() {
    while (runNext_ < runSnapshot_.size()) {
        const UUID id = runSnapshot_[runNext_++];
        if (completedJobIDs_.contains(id))
            continue;
        auto it =
            std::find_if(queue_.begin(), queue_.end(), [&](const ConversionJob& j) { return j.id == id; });
        if (it == queue_.end())
            continue;
        // The folder set now applies; the name is free on disk and in this run, and never the source.
        it->outputURL = uniqueOutputURL(it->sourceURL, it->kind, *outputFolderURL_, runOutputs_);
        runOutputs_.insert(it->outputURL);
        currentJobID_ = id;
        emit queueChanged();
        emit jobStatesChanged();
        auto* watcher = new Watcher(this);
        worker_ = watcher;
        connect(watcher, &Watcher::finished, this, [this, watcher, id] {
            worker_ = nullptr;
            auto failure = watcher->result();
            watcher->deleteLater();
            finishJob(id, std::move(failure));
        });
        watcher->setFuture(QtConcurrent::run(convertOne, *it, it->outputURL));
        return;
    }
    endRun();
}

void ConverterViewModel::finishJob(const UUID& jobID, std::optional<std::string> failure) {
    if (failure) {
        failedJobIDs_[jobID] = *failure;
    } else {
        completedJobIDs_.insert(jobID);
        failedJobIDs_.erase(jobID);
    }
    emit jobStatesChanged();
    startNextJob();
}

void ConverterViewModel::endRun() {
    isRunning_ = false;
    currentJobID_.reset();
    runSnapshot_.clear();
    emit runStateChanged();
    emit jobStatesChanged();
}

void ConverterViewModel::awaitRun() {
    while (isRunning_)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

std::string ConverterViewModel::outputExtension(const ConversionKind& kind) {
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

fs::path ConverterViewModel::plannedOutputURL(const fs::path& source, const ConversionKind& kind,
                                              const std::optional<fs::path>& folder) {
    const std::string name = source.stem().string() + "." + outputExtension(kind);
    return folder ? *folder / name : source.parent_path() / name;
}

fs::path ConverterViewModel::uniqueOutputURL(const fs::path& source, const ConversionKind& kind,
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

void sendToConverter(LibraryViewModel& library, ConverterViewModel& converter, NavigationModel& navigation,
                     const std::vector<Track>& tracks) {
    if (tracks.empty())
        return;
    const auto& selected = library.selectedDeviceProfileIDs();
    const auto profiles =
        library.deviceCatalog().profiles(std::vector<std::string>(selected.begin(), selected.end()));
    for (const Track& track : tracks)
        converter.enqueue(track, profiles);
    navigation.setSelectedTab(AppTab::converter);
}
