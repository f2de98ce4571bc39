#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Services/Tagging/Bulk/BulkTagWriteCoordinator.h"

// Follows one bulk tag write from its start to its summary for the progress sheet. The batch runs
// on the coordinator's thread; its events reach this model on the GUI thread, one at a time and in
// order. Cancelling stops the batch after the file in hand, and the completion still arrives with
// the files never attempted counted as cancelled.
class TagsBulkProgressViewModel : public QObject {
    Q_OBJECT
public:
    struct Failure {
        std::filesystem::path url;
        std::string reason;
    };

    TagsBulkProgressViewModel(KestruneCore::BulkTagWriteCoordinator coordinator,
                              std::vector<KestruneCore::BulkTagWriteItem> requests,
                              KestruneCore::TagFieldPolicySet policy,
                              KestruneCore::BulkTagWritePrecheck precheck = {}, QObject* parent = nullptr);
    // Stops a batch still running and waits for the file in hand.
    ~TagsBulkProgressViewModel() override;

    // Starts the batch; later calls do nothing.
    void start();
    void cancel();

    // Position in the request list of the last file written.
    int processed() const { return processed_; }
    int total() const { return total_; }
    const QString& lastWrittenName() const { return lastWrittenName_; }
    const std::vector<Failure>& failures() const { return failures_; }
    // Files written whose receipt could not be recorded: they stand, but cannot be undone.
    const std::vector<Failure>& notUndoable() const { return notUndoable_; }
    const std::optional<KestruneCore::BulkTagWriteSummary>& summary() const { return summary_; }
    bool isCancelling() const { return isCancelling_; }
    bool hasStarted() const { return job_ != nullptr; }
    double fractionComplete() const;

signals:
    void changed();
    void completed();

private:
    void apply(const KestruneCore::BulkTagWriteProgress& event);

    KestruneCore::BulkTagWriteCoordinator coordinator_;
    std::vector<KestruneCore::BulkTagWriteItem> requests_;
    KestruneCore::TagFieldPolicySet policy_;
    KestruneCore::BulkTagWritePrecheck precheck_;
    int processed_ = 0;
    int total_ = 0;
    QString lastWrittenName_;
    std::vector<Failure> failures_;
    std::vector<Failure> notUndoable_;
    std::optional<KestruneCore::BulkTagWriteSummary> summary_;
    bool isCancelling_ = false;
    std::unique_ptr<KestruneCore::BulkTagWriteJob> job_;
    std::unique_ptr<JobWatcher<KestruneCore::BulkTagWriteProgress>> watcher_;
};
