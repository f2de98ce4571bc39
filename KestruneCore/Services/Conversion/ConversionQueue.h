#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KestruneCore/Models/ConversionJob.h"
#include "KestruneCore/Services/Conversion/ConversionRunner.h"

namespace KestruneCore {

// The converter's queue: the jobs that make playable copies of tracks, the output folder, and what
// each run made of them. Plain state, kept on one thread; it touches no file. Its changes come from
// the events of the planning and conversion tasks (ConversionRunner), applied in their order.
class ConversionQueue {
public:
    // A track sent for players that no conversion can serve (the file stays as it is).
    struct NotConvertible {
        KestruneSupport::UUID trackID;
        std::string fileName;
        std::vector<std::string> deviceNames;
        bool operator==(const NotConvertible&) const = default;
    };

    const std::vector<ConversionJob>& jobs() const { return jobs_; }
    const std::optional<std::filesystem::path>& outputFolder() const { return outputFolder_; }
    const std::set<KestruneSupport::UUID>& completed() const { return completed_; }
    // Failed jobs with their reason in plain words.
    const std::map<KestruneSupport::UUID, std::string>& failed() const { return failed_; }
    const std::optional<KestruneSupport::UUID>& current() const { return current_; }
    const std::vector<NotConvertible>& notConvertible() const { return notConvertible_; }
    bool isRunning() const { return running_; }

    // The jobs a run would convert: every one not completed (failed ones are tried again), in order.
    std::vector<ConversionJob> pending() const;
    // Marks the queue as running; false (and nothing changes) while running, without an output folder
    // or with nothing pending.
    bool beginRun();

    // Waiting jobs show the names they would get there. A run writes into the folder it was given
    // when it started (each job's real name arrives with its `started` event).
    void setOutputFolder(std::filesystem::path folder);
    // Empties the queue and the outcome records; false while running.
    bool clear();
    // Removes one job and its outcome records; false while running.
    bool remove(const KestruneSupport::UUID& jobID);

    // Applies one task event; true when anything shown changed. A planned track already queued
    // is not queued twice; `runFinished` ends the run.
    bool apply(const ConversionEvent& event);

    // The output's extension, after the container it is written in ("m4a" for MP4 audio).
    static std::string outputExtension(const ConversionKind& kind);
    // Where a job's output would go: in the folder when one is given, else beside the source.
    static std::filesystem::path plannedOutputURL(const std::filesystem::path& source,
                                                  const ConversionKind& kind,
                                                  const std::optional<std::filesystem::path>& folder);
    // The first of "Name.ext", "Name (1).ext", … in the folder that no file holds, that is not the
    // source and that `taken` does not hold. Looks at the disk: call it off the GUI thread.
    static std::filesystem::path uniqueOutputURL(const std::filesystem::path& source,
                                                 const ConversionKind& kind,
                                                 const std::filesystem::path& folder,
                                                 const std::set<std::filesystem::path>& taken);

private:
    std::vector<ConversionJob> jobs_;
    std::optional<std::filesystem::path> outputFolder_;
    std::set<KestruneSupport::UUID> completed_;
    std::map<KestruneSupport::UUID, std::string> failed_;
    std::optional<KestruneSupport::UUID> current_;
    std::vector<NotConvertible> notConvertible_;
    bool running_ = false;
};

} // namespace KestruneCore
