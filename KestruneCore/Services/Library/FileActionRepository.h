#pragma once

#include "KestruneCore/Database/DatabasePool.h"
#include "KestruneCore/Models/FileAction.h"

namespace KestruneCore {

// The outcome of file actions: the status columns of table track and the log in action_log.
class FileActionRepository {
public:
    explicit FileActionRepository(DatabasePool& dbPool) : dbPool_(dbPool) {}

    // Records the successes of one action in one write: each track's status ("moved_review" with
    // its destination, "copied", or "trashed" with the time) and one log row per file under the
    // result's batch id. Skipped and failed outcomes change nothing.
    void applyOutcomes(const ActionBatchResult& result, const FileAction& action);

private:
    DatabasePool& dbPool_;
};

} // namespace KestruneCore
