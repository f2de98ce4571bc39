#include "App/Converter/ConverterViewModel.h"

#include <QCoreApplication>

#include "App/Shared/LibraryPreferences.h"
#include "App/Shell/NavigationModel.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

ConverterViewModel::ConverterViewModel(ConversionRunner runner, QObject* parent)
    : QObject(parent), runner_(std::move(runner)) {}

// The watchers go first, so nothing is delivered to a half-destroyed object; a conversion in flight
// then finishes its file (a half-written output is never left behind).
ConverterViewModel::~ConverterViewModel() {
    run_.watcher.reset();
    for (auto& [id, p] : planning_)
        p.watcher.reset();
}

void ConverterViewModel::retire(Running ended) {
    retired_.push_back(std::move(ended));
    QMetaObject::invokeMethod(
        this, [this] { retired_.clear(); }, Qt::QueuedConnection);
}

void ConverterViewModel::setOutputFolderURL(const fs::path& folder) {
    queue_.setOutputFolder(folder);
    emit outputFolderURLChanged();
    emit queueChanged();
}

ConverterViewModel::Running ConverterViewModel::follow(std::unique_ptr<ConversionTask> task,
                                                       std::function<void()> onEnd) {
    Running running;
    running.watcher = std::make_unique<Watcher>(
        task->channel(), [this](std::vector<ConversionEvent> events) { apply(events); }, std::move(onEnd));
    running.task = std::move(task);
    return running;
}

void ConverterViewModel::enqueue(std::vector<Track> tracks, std::vector<DeviceProfile> targetProfiles) {
    if (tracks.empty())
        return;
    const int id = nextPlanning_++;
    const bool wasPlanning = isPlanning();
    planning_[id] = follow(runner_.plan(std::move(tracks), std::move(targetProfiles)), [this, id] {
        // The task has ended; it is let go after this delivery, never inside it.
        if (auto it = planning_.find(id); it != planning_.end()) {
            retire(std::move(it->second));
            planning_.erase(it);
        }
        if (!isPlanning())
            emit planningChanged();
    });
    if (!wasPlanning)
        emit planningChanged();
}

void ConverterViewModel::apply(const std::vector<ConversionEvent>& events) {
    bool queueChanged = false, statesChanged = false, unconvertibleChanged = false, runChanged = false;
    for (const ConversionEvent& event : events) {
        const std::size_t before = queue_.notConvertible().size();
        const bool wasRunning = queue_.isRunning();
        if (!queue_.apply(event))
            continue;
        switch (event.kind) {
        case ConversionEvent::Kind::planned:
            queueChanged = true;
            unconvertibleChanged |= queue_.notConvertible().size() != before;
            break;
        case ConversionEvent::Kind::notConvertible:
        case ConversionEvent::Kind::playable:
            unconvertibleChanged = true;
            break;
        case ConversionEvent::Kind::started:
            queueChanged = statesChanged = true;
            break;
        case ConversionEvent::Kind::converted:
        case ConversionEvent::Kind::failed:
            statesChanged = true;
            break;
        case ConversionEvent::Kind::runFinished:
            statesChanged = true;
            runChanged = wasRunning != queue_.isRunning();
            break;
        case ConversionEvent::Kind::planFinished:
            break;
        }
    }
    if (queueChanged)
        emit this->queueChanged();
    if (unconvertibleChanged)
        emit notConvertibleChanged();
    if (statesChanged)
        emit jobStatesChanged();
    if (runChanged)
        emit runStateChanged();
}

void ConverterViewModel::clear() {
    if (!queue_.clear())
        return;
    emit queueChanged();
    emit jobStatesChanged();
    emit notConvertibleChanged();
}

void ConverterViewModel::remove(const UUID& jobID) {
    if (!queue_.remove(jobID))
        return;
    emit queueChanged();
    emit jobStatesChanged();
}

void ConverterViewModel::forgetTracks(const std::set<UUID>& trackIDs) {
    std::vector<UUID> gone;
    for (const auto& job : queue_.jobs())
        if (trackIDs.contains(job.trackID) && !queue_.completed().contains(job.id))
            gone.push_back(job.id);
    bool changed = false;
    for (const UUID& id : gone)
        changed |= queue_.remove(id);
    if (!changed)
        return;
    emit queueChanged();
    emit jobStatesChanged();
}

void ConverterViewModel::runAll() {
    if (!queue_.beginRun())
        return;
    run_ = follow(runner_.run(queue_.pending(), *queue_.outputFolder()), [this] {
        // A run that ended without its last event (it cannot, short of a cancel) still ends here.
        if (queue_.isRunning()) {
            ConversionEvent end;
            end.kind = ConversionEvent::Kind::runFinished;
            apply({end});
        }
        retire(std::move(run_));
    });
    emit runStateChanged();
}

void ConverterViewModel::awaitPlanning() {
    while (isPlanning())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void ConverterViewModel::awaitRun() {
    while (isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void sendToConverter(const LibraryPreferences& preferences, ConverterViewModel& converter,
                     NavigationModel& navigation, const std::vector<Track>& tracks) {
    if (tracks.empty())
        return;
    converter.enqueue(tracks, preferences.selectedProfiles());
    navigation.setSelectedTab(AppTab::converter);
}
