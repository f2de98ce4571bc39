#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QObject>
#include <QString>

#include "App/Shared/JobWatcher.h"
#include "KestruneCore/Services/Renaming/RenameBatch.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneSupport/DebugLog.h"

// Carries out the approved plans of a bulk rename through the core's RenameBatch and holds what the
// progress sheet shows: the count, the file in hand and one result per processed plan. Every
// outcome that reaches the sheet also goes to the debug log (category "rename"). Cancelling stops
// before the next plan; the rename in hand always finishes.
class RenameBulkProgressViewModel : public QObject {
    Q_OBJECT
public:
    enum class Phase { running, complete };
    struct Success {
        KestruneCore::RenameReceipt receipt;
        // Set when the receipt could not be recorded: the rename stands but cannot be undone.
        std::optional<std::string> notUndoable;
        bool operator==(const Success&) const = default;
    };
    struct Failure {
        std::string reason;
        bool operator==(const Failure&) const = default;
    };
    struct Result {
        KestruneSupport::UUID id;
        std::string displayName;
        std::string oldName;
        std::string newName;
        std::variant<Success, Failure> kind;

        bool succeeded() const { return kind.index() == 0; }
        bool operator==(const Result&) const = default;
    };

    // What a failed rename's row says: what happened and, where it helps, what to do.
    static std::string reasonText(const std::exception& error);

    RenameBulkProgressViewModel(KestruneCore::RenameExecutor& executor, KestruneSupport::DebugLog& log,
                                QObject* parent = nullptr);
    // Stops before the next plan and waits for the one in hand.
    ~RenameBulkProgressViewModel() override;

    // Starts the batch; later calls do nothing.
    void start(std::vector<KestruneCore::RenamePlan> plans);
    void cancel();

    Phase phase() const { return phase_; }
    const std::vector<Result>& results() const { return results_; }
    int processedCount() const { return static_cast<int>(results_.size()); }
    int totalCount() const { return totalCount_; }
    const std::optional<QString>& currentItem() const { return currentItem_; }
    int successCount() const;
    int failureCount() const;

signals:
    void changed();
    void completed();

private:
    void apply(std::vector<KestruneCore::RenameBatchEvent> events);
    Result resultOf(KestruneCore::RenameBatchEvent event);

    KestruneCore::RenameExecutor& executor_;
    KestruneSupport::DebugLog& log_;
    Phase phase_ = Phase::running;
    std::vector<Result> results_;
    int totalCount_ = 0;
    std::optional<QString> currentItem_;
    // Last: the batch stops and finishes the rename in hand before the state it reports to goes.
    std::unique_ptr<JobWatcher<KestruneCore::RenameBatchEvent, KestruneCore::RenameBatch>> batch_;
};
