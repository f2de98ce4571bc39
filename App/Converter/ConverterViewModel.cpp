/*
 * Keeps the conversion queue on the GUI thread and feeds it with events from background tasks.
 * enqueue() and runAll() start a task and hand it to follow(), whose watcher passes event batches
 * to apply(); that updates the queue and then emits the signals. clear(), remove() and
 * forgetTracks() change the queue directly and stay silent if it refuses. Several planning tasks
 * may overlap, but only one run is held.
 */
#include "App/Converter/ConverterViewModel.h"

#include <algorithm>

#include <QCoreApplication>

#include "App/Shared/LibraryPreferences.h"
#include "App/Shell/NavigationModel.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

ConverterViewModel::ConverterViewModel(ConversionRunner runner, QObject* parent)
    : QObject(parent), runner_(std::move(runner)) {}

ConverterViewModel::~ConverterViewModel() = default;

bool ConverterViewModel::isPlanning() const {
    return std::ranges::any_of(planning_, [](const auto& watcher) { return watcher->running(); });
}

// queueChanged is sent as well, so that views read the jobs and their output names again.
void ConverterViewModel::setOutputFolderURL(const fs::path& folder) {
    queue_.setOutputFolder(folder);
    emit outputFolderURLChanged();
    emit queueChanged();
}

// The callback captures this, which works because the watchers are members and are destroyed with
// the object.
std::unique_ptr<ConverterViewModel::Watcher> ConverterViewModel::follow(std::unique_ptr<ConversionTask> task,
                                                                        std::function<void()> onEnd) {
    return std::make_unique<Watcher>(
        std::move(task), [this](std::vector<ConversionEvent> events) { apply(events); }, std::move(onEnd));
}

void ConverterViewModel::enqueue(std::vector<Track> tracks, std::vector<DeviceProfile> targetProfiles) {
    if (tracks.empty())
        return;
    // planningChanged marks only the change between idle and planning. A second batch sent during
    // the first emits nothing, and of the two end callbacks only the one that finds no other task
    // running emits.
    const bool wasPlanning = isPlanning();
    // Ended watchers stay in the list until the next send and are dropped here.
    std::erase_if(planning_, [](const auto& watcher) { return !watcher->running(); });
    planning_.push_back(follow(runner_.plan(std::move(tracks), std::move(targetProfiles)), [this] {
        if (!isPlanning())
            emit planningChanged();
    }));
    if (!wasPlanning)
        emit planningChanged();
}

// Flags gather what a batch changed, so each signal goes out at most once per batch and after its
// last event. Ten converted events give one jobStatesChanged, and listeners see the final state.
void ConverterViewModel::apply(const std::vector<ConversionEvent>& events) {
    bool queueChanged = false, statesChanged = false, unconvertibleChanged = false, runChanged = false;
    for (const ConversionEvent& event : events) {
        const std::size_t before = queue_.notConvertible().size();
        const bool wasRunning = queue_.isRunning();
        // An event the queue does not accept raises no flag.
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
    // The local flag hides the signal of the same name, hence the this->.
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

void ConverterViewModel::remove(const KestruneSupport::UUID& jobID) {
    if (!queue_.remove(jobID))
        return;
    emit queueChanged();
    emit jobStatesChanged();
}

// The ids are collected first because removing jobs while looping over queue_.jobs() would disturb
// the loop.
void ConverterViewModel::forgetTracks(const std::set<KestruneSupport::UUID>& trackIDs) {
    std::vector<KestruneSupport::UUID> gone;
    for (const auto& job : queue_.jobs())
        if (trackIDs.contains(job.trackID) && !queue_.completed().contains(job.id))
            gone.push_back(job.id);
    bool changed = false;
    for (const KestruneSupport::UUID& id : gone)
        changed |= queue_.remove(id);
    if (!changed)
        return;
    emit queueChanged();
    emit jobStatesChanged();
}

void ConverterViewModel::runAll() {
    if (!queue_.beginRun())
        return;
    // The folder is dereferenced unchecked, which relies on beginRun() having refused a run
    // without one.
    run_ = follow(runner_.run(queue_.pending(), *queue_.outputFolder()), [this] {
        // A run that ended without its last event (it cannot, short of a cancel) still ends here.
        if (queue_.isRunning()) {
            ConversionEvent end;
            end.kind = ConversionEvent::Kind::runFinished;
            apply({end});
        }
    });
    emit runStateChanged();
}

// Pumps events instead of blocking, since the results that end the wait arrive through this
// thread's event loop. Other slots can run meanwhile.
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
    // Planning goes on after this returns, so the tab comes to the front before the jobs appear.
    converter.enqueue(tracks, preferences.selectedProfiles());
    navigation.setSelectedTab(AppTab::converter);
}
