#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "KestruneCore/Models/ConversionJob.h"
#include "KestruneCore/Models/DeviceProfile.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Support/UUID.h"

class LibraryViewModel;
class NavigationModel;

// The application's conversion queue: the tracks a selected DJ player cannot play, each with the
// job that makes a playable copy, the output folder and the state of the run working through
// them. Sources are only ever read: every job writes a new file into the output folder. Lives on
// the GUI thread; each conversion runs on a worker thread, one job at a time.
class ConverterViewModel : public QObject {
    Q_OBJECT
public:
    // A track sent for players that no conversion can serve (the file stays as it is).
    struct NotConvertible {
        KestruneCore::UUID trackID;
        std::string fileName;
        std::vector<std::string> deviceNames;
        bool operator==(const NotConvertible&) const = default;
    };

    // The container probe of a queued file (the real one reads the file's first bytes).
    using Probe = std::function<std::optional<KestruneCore::ContainerKind>(const std::string& path)>;

    explicit ConverterViewModel(Probe probe = {}, QObject* parent = nullptr);
    ~ConverterViewModel() override;

    const std::vector<KestruneCore::ConversionJob>& queue() const { return queue_; }
    const std::optional<std::filesystem::path>& outputFolderURL() const { return outputFolderURL_; }
    // Replacing the folder during a run applies to the jobs that start afterwards.
    void setOutputFolderURL(const std::filesystem::path& folder);
    bool isRunning() const { return isRunning_; }
    const std::set<KestruneCore::UUID>& completedJobIDs() const { return completedJobIDs_; }
    const std::map<KestruneCore::UUID, std::string>& failedJobIDs() const { return failedJobIDs_; }
    const std::optional<KestruneCore::UUID>& currentJobID() const { return currentJobID_; }
    const std::vector<NotConvertible>& notConvertible() const { return notConvertible_; }

    // True when the track is in the queue afterwards (added now or before); false when nothing
    // is to be done for those players, or nothing can be done (then listed in notConvertible()).
    bool enqueue(const KestruneCore::Track& track,
                 const std::vector<KestruneCore::DeviceProfile>& targetProfiles);
    // Empties the queue and the outcome records; refused while running.
    void clear();
    // Removes one job and its outcome records; refused while running.
    void remove(const KestruneCore::UUID& jobID);
    // Starts a run over every job not yet completed; returns at once. Does nothing while running,
    // with an empty queue or without an output folder.
    void runAll();
    // Runs the event loop until the current run has ended (tests, shutdown).
    void awaitRun();

    // The output's extension, after the target container alone.
    static std::string outputExtension(const KestruneCore::ConversionKind& kind);
    // Where a job's output would go: in the folder when one is given, else beside the source.
    static std::filesystem::path plannedOutputURL(const std::filesystem::path& source,
                                                  const KestruneCore::ConversionKind& kind,
                                                  const std::optional<std::filesystem::path>& folder);
    // The first of "Name.ext", "Name (1).ext", … in the folder that no file holds, that is not
    // the source and that `taken` does not hold.
    static std::filesystem::path uniqueOutputURL(const std::filesystem::path& source,
                                                 const KestruneCore::ConversionKind& kind,
                                                 const std::filesystem::path& folder,
                                                 const std::set<std::filesystem::path>& taken);

signals:
    void queueChanged();
    void outputFolderURLChanged();
    void runStateChanged();
    // completedJobIDs, failedJobIDs or currentJobID changed.
    void jobStatesChanged();
    void notConvertibleChanged();

private:
    void startNextJob();
    void finishJob(const KestruneCore::UUID& jobID, std::optional<std::string> failure);
    void endRun();

    Probe probe_;
    std::vector<KestruneCore::ConversionJob> queue_;
    std::optional<std::filesystem::path> outputFolderURL_;
    bool isRunning_ = false;
    std::set<KestruneCore::UUID> completedJobIDs_;
    std::map<KestruneCore::UUID, std::string> failedJobIDs_;
    std::optional<KestruneCore::UUID> currentJobID_;
    std::vector<NotConvertible> notConvertible_;
    // The run: its snapshot of job ids, the next position, and the outputs it has claimed.
    std::vector<KestruneCore::UUID> runSnapshot_;
    std::size_t runNext_ = 0;
    std::set<std::filesystem::path> runOutputs_;
    class QFutureWatcherBase* worker_ = nullptr;
};

// Sends tracks from the table or the inspector: queues each for the selected device profiles
// (in order; whether a job was added is not asked) and brings the Converter tab to the front.
// No track, no change.
void sendToConverter(LibraryViewModel& library, ConverterViewModel& converter, NavigationModel& navigation,
                     const std::vector<KestruneCore::Track>& tracks);
