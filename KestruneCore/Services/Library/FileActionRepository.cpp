/*
 * Writes the result of a finished file action to the database: the action's kind picks a track
 * status and a log name, then each success updates its track row and adds a log row in one write
 * call.
 */
#include "KestruneCore/Services/Library/FileActionRepository.h"

#include <fmt/format.h>

#include "KestruneCore/Database/LibraryRecords.h"
#include "KestruneCore/Database/Record.h"

namespace KestruneCore {

void FileActionRepository::applyOutcomes(const ActionBatchResult& result, const FileAction& action) {
    using T = TrackRecord::Column;
    // Built once, on the first call. Only names from the record types are formatted in; the values
    // are bound when the statement runs.
    static const std::string updateSQL =
        fmt::format("UPDATE {}\nSET {} = ?, {} = ?, {} = ?\nWHERE {} = ?", TrackRecord::databaseTableName,
                    T::status, T::movedDestination, T::trashedAt, T::id);
    // The trash values are the starting point, so the trash case below only breaks.
    const char* status = TrackRecord::Status::trashed;
    const char* logged = ActionLogRecord::Action::trash;
    switch (action.kind()) {
    case FileAction::Case::moveToReview:
        status = TrackRecord::Status::movedReview;
        logged = ActionLogRecord::Action::moveReview;
        break;
    case FileAction::Case::copyToFolder:
        status = TrackRecord::Status::copied;
        logged = ActionLogRecord::Action::copyFolder;
        break;
    case FileAction::Case::moveToTrash:
        break;
    }
    const std::vector<ActionOutcome> successes = result.successes();
    dbPool_.write([&](DatabaseConnection& db) {
        const std::string batchID = result.batchID.uuidString();
        // Taken once, so all rows of the batch carry the same time.
        const std::string now = libraryDateText(KestruneSupport::Date::now());
        for (const ActionOutcome& outcome : successes) {
            const std::string trackID = outcome.trackID.uuidString();
            // Both columns are set for every kind, with null where they do not apply. A track
            // moved to review and later trashed thus loses its old destination and gains a time.
            DatabaseValue destination = action.kind() == FileAction::Case::moveToReview
                                            ? databaseValue(outcome.newPath)
                                            : databaseNull();
            DatabaseValue trashedAt =
                action.kind() == FileAction::Case::moveToTrash ? DatabaseValue(now) : databaseNull();
            db.execute(updateSQL, {std::string(status), destination, trashedAt, trackID});
            // The log row keeps the new path for every kind of action, including those whose track
            // row gets a null destination.
            insertRecord(db, ActionLogRecord{.id = KestruneSupport::UUID::random().uuidString(),
                                             .action = logged,
                                             .track_id = trackID,
                                             .original_path = outcome.originalPath,
                                             .destination = outcome.newPath,
                                             .performed_at = now,
                                             .batch_id = batchID});
        }
    });
}

} // namespace KestruneCore
