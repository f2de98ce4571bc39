/*
 * Clears leftover working files out of the folders that the newest tag write receipts point to.
 */
#include "KestruneCore/Services/Tagging/TagWriteRecovery.h"

#include <set>

#include <fmt/format.h>

#include "KestruneSupport/WorkFile.h"

namespace fs = std::filesystem;

namespace KestruneCore {

int removeWorkFilesOfRecentWrites(TagWriteLogRepository& log, KestruneSupport::DebugLog& debugLog) {
    constexpr std::size_t kRecentReceipts = 500;
    int removed = 0;
    try {
        // A set, so that a folder with many written files is swept once.
        std::set<fs::path> folders;
        const auto entries = log.findAll();
        for (std::size_t i = 0; i < entries.receipts.size() && i < kRecentReceipts; ++i)
            folders.insert(entries.receipts[i].fileURL.parent_path());
        for (const auto& folder : folders)
            removed += KestruneSupport::removeStaleWorkFiles(folder);
        if (removed > 0)
            debugLog.log("tagging.environment", "removed_work_files",
                         {{"count", fmt::format("{}", removed)}});
    } catch (const std::exception& e) {
        // Folders after the failing one are skipped, and the count returned covers those finished
        // before it.
        debugLog.log("tagging.environment", "work_file_sweep_failed", {{"error", e.what()}});
    }
    return removed;
}

} // namespace KestruneCore
