#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Models/ConversionJob.h"
#include "KestruneCore/Models/DeviceProfile.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Conversion/ConversionQueue.h"
#include "KestruneCore/Services/Conversion/ConversionRunner.h"
#include "KestruneSupport/UUID.h"

class LibraryPreferences;
class NavigationModel;

// The Converter tab's state: the core's conversion queue, the output folder and the state of the
// run working through it. Lives on the GUI thread and touches no file: tracks sent to it are probed
// and planned by a core task, and a run converts in another; this object starts them and applies
// their events.
class ConverterViewModel : public QObject {
    Q_OBJECT
public:
    using NotConvertible = KestruneCore::ConversionQueue::NotConvertible;

    explicit ConverterViewModel(KestruneCore::ConversionRunner runner = KestruneCore::ConversionRunner(),
                                QObject* parent = nullptr);
    ~ConverterViewModel() override;

    const std::vector<KestruneCore::ConversionJob>& queue() const { return queue_.jobs(); }
    const std::optional<std::filesystem::path>& outputFolderURL() const { return queue_.outputFolder(); }
    // A run writes into the folder it started with; a folder chosen during it applies to the next run.
    void setOutputFolderURL(const std::filesystem::path& folder);
    bool isRunning() const { return queue_.isRunning(); }
    // Tracks sent are still being probed and planned.
    bool isPlanning() const;
    const std::set<KestruneSupport::UUID>& completedJobIDs() const { return queue_.completed(); }
    // Failed jobs with their reason in plain words.
    const std::map<KestruneSupport::UUID, std::string>& failedJobIDs() const { return queue_.failed(); }
    const std::optional<KestruneSupport::UUID>& currentJobID() const { return queue_.current(); }
    const std::vector<NotConvertible>& notConvertible() const { return queue_.notConvertible(); }
    // Jobs the next run would convert: those not completed, failed ones included.
    std::size_t pendingCount() const { return queue_.pending().size(); }

    // Sends tracks for the players: each is queued when a conversion makes it playable there (once,
    // however often it is sent), listed in notConvertible() when none can. Returns at once.
    void enqueue(std::vector<KestruneCore::Track> tracks,
                 std::vector<KestruneCore::DeviceProfile> targetProfiles);
    // Empties the queue and the outcome records; refused while running.
    void clear();
    // Removes one job and its outcome records; refused while running.
    void remove(const KestruneSupport::UUID& jobID);
    // The tracks' files left their place (trashed or moved by another tab): their jobs not yet
    // converted leave the queue. Refused while running, where such a job fails on its missing file.
    void forgetTracks(const std::set<KestruneSupport::UUID>& trackIDs);
    // Starts a run over every job not yet completed; returns at once. Does nothing while running,
    // with nothing pending or without an output folder.
    void runAll();
    // Run the event loop until the tracks sent are planned / the current run has ended (tests,
    // shutdown).
    void awaitPlanning();
    void awaitRun();

signals:
    void queueChanged();
    void outputFolderURLChanged();
    void runStateChanged();
    // completedJobIDs, failedJobIDs or currentJobID changed.
    void jobStatesChanged();
    void notConvertibleChanged();
    // isPlanning changed.
    void planningChanged();

private:
    using Watcher = JobWatcher<KestruneCore::ConversionEvent, KestruneCore::ConversionTask>;
    void apply(const std::vector<KestruneCore::ConversionEvent>& events);
    std::unique_ptr<Watcher> follow(std::unique_ptr<KestruneCore::ConversionTask> task,
                                    std::function<void()> onEnd);

    KestruneCore::ConversionRunner runner_;
    KestruneCore::ConversionQueue queue_;
    // Last, so that they go first: nothing is delivered to a half-destroyed object, and a conversion
    // in flight then finishes its file (a half-written output is never left behind).
    std::vector<std::unique_ptr<Watcher>> planning_;
    std::unique_ptr<Watcher> run_;
};

// Sends tracks from the table or the inspector: queues each for the selected device profiles
// (in order; whether a job was added is not asked) and brings the Converter tab to the front.
// No track, no change.
void sendToConverter(const LibraryPreferences& preferences, ConverterViewModel& converter,
                     NavigationModel& navigation, const std::vector<KestruneCore::Track>& tracks);
