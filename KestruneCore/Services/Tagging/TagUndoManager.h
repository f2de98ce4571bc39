#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneCore/Services/Tagging/TagWriteLogRepository.h"
#include "KestruneSupport/Date.h"
#include "KestruneSupport/DebugLog.h"

namespace KestruneCore {

// Takes back the newest tag write: puts its backup back over the file and removes its receipt,
// so the next undo reaches the write before it. It restores only from the backup store's own
// file for that receipt (a regular file named after the receipt id, never a symbolic link, whose
// audio payload is still the one the write started from), and only while the file still has the
// audio payload the write left; otherwise it refuses, touches no file and drops that receipt, so
// the next undo reaches the write before it instead of refusing again. Log rows that do not
// describe a receipt are reported and skipped. Never throws.
class TagUndoManager {
public:
    struct UndoResult {
        enum class Kind { undone, failed, nothingToUndo };
        Kind kind = Kind::nothingToUndo;
        // undone: the file restored and the number of fields the write had changed.
        std::filesystem::path fileURL;
        int fieldCount = 0;
        // failed: why, for the user.
        std::string reason;

        static UndoResult undone(std::filesystem::path fileURL, int fieldCount) {
            return {Kind::undone, std::move(fileURL), fieldCount, {}};
        }
        static UndoResult failed(std::string reason) { return {Kind::failed, {}, 0, std::move(reason)}; }
        static UndoResult nothingToUndo() { return {}; }
        bool operator==(const UndoResult&) const = default;
    };

    // The hash of the audio payload of the bytes at `contentAt`, read as the format of `url`
    // (the writer for `url`'s extension computes it); throws when it cannot be computed.
    using AudioHasher =
        std::function<std::string(const std::filesystem::path& url, const std::filesystem::path& contentAt)>;

    TagUndoManager(TagWriteLogRepository& log, TagBackupStore& backupStore, AudioHasher audioHash,
                   KestruneSupport::DebugLog& debugLog = KestruneSupport::DebugLog::shared());

    // When the newest write that an undo would take back happened; none when the log holds no
    // readable receipt. Throws the log's error when it cannot be read.
    std::optional<KestruneSupport::Date> newestUndoableDate();
    // Undoes the newest write; one debug-log line per outcome.
    UndoResult undoLast();

private:
    // `reason` for the user, `detail` for the debug log.
    UndoResult fail(const std::string& reason, const std::string& detail);
    // Declines the receipt for good: it leaves the log, so the undo never sticks on it.
    UndoResult refuse(const TagWriteReceipt& receipt, const std::string& cause, const std::string& reason);

    TagWriteLogRepository& log_;
    TagBackupStore& backupStore_;
    AudioHasher audioHash_;
    KestruneSupport::DebugLog& debugLog_;
};

} // namespace KestruneCore
