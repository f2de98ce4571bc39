#include "KestruneCore/Services/Renaming/RenameExecutor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/UniqueFd.h"
#include "KestruneSupport/Unicode.h"
#include "KestruneSupport/PathText.h"

namespace fs = std::filesystem;

namespace KestruneCore {

RenameExecutorError::RenameExecutorError(Case kind, std::string text, std::optional<RenamePlanStatus> status,
                                         std::string detail, bool rolledBack)
    : std::runtime_error(std::move(text)), kind_(kind), status_(std::move(status)),
      detail_(std::move(detail)), rolledBack_(rolledBack) {}

RenameExecutorError RenameExecutorError::planNotApplicable(const RenamePlanStatus& status) {
    return {
        Case::planNotApplicable, "planNotApplicable(status: " + toString(status) + ")", status, {}, false};
}
RenameExecutorError RenameExecutorError::sourceMissingAtExec(const std::string& path) {
    return {Case::sourceMissingAtExec,
            "sourceMissingAtExec(path: " + KestruneSupport::quotedForMessage(path) + ")",
            {},
            path,
            false};
}
RenameExecutorError RenameExecutorError::fileChangedAtExec(const std::string& path) {
    return {Case::fileChangedAtExec,
            "fileChangedAtExec(path: " + KestruneSupport::quotedForMessage(path) + ")",
            {},
            path,
            false};
}
RenameExecutorError RenameExecutorError::targetExistsAtExec(const std::string& path) {
    return {Case::targetExistsAtExec,
            "targetExistsAtExec(path: " + KestruneSupport::quotedForMessage(path) + ")",
            {},
            path,
            false};
}
RenameExecutorError RenameExecutorError::fileMoveFailed(const std::string& reason, int errorNumber) {
    RenameExecutorError error{Case::fileMoveFailed,
                              "fileMoveFailed(reason: " + KestruneSupport::quotedForMessage(reason) + ")",
                              {},
                              reason,
                              false};
    error.errorNumber_ = errorNumber;
    return error;
}
RenameExecutorError RenameExecutorError::dbUpdateFailed(const std::string& reason, bool rolledBack) {
    return {Case::dbUpdateFailed,
            "dbUpdateFailed(reason: " + KestruneSupport::quotedForMessage(reason) + ")",
            {},
            reason,
            rolledBack};
}

FileFingerprint fingerprintOf(const fs::path& path, const struct stat& st) {
    return FileFingerprint{path.string(), static_cast<std::int64_t>(st.st_size),
                           fileModificationDate(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

RenameExecutor::RenameExecutor(PersistenceController& persistence, RenameLogRepository& log,
                               RenameApplyInMemory applyInMemory, KestruneSupport::DebugLog* debugLog)
    : persistence_(persistence), log_(log), applyInMemory_(std::move(applyInMemory)), debugLog_(debugLog) {}

RenameExecutor::Outcome RenameExecutor::execute(const RenamePlan& plan) {
    std::unique_lock lock(mutex_);
    if (!plan.willApply())
        throw RenameExecutorError::planNotApplicable(plan.status);
    const fs::path& oldURL = plan.oldURL;
    const fs::path& newURL = plan.newURL;
    const fs::path folderPath = oldURL.parent_path();
    const std::string oldName = oldURL.filename().string(), newName = newURL.filename().string();
    if (newURL.parent_path() != folderPath)
        throw RenameExecutorError::planNotApplicable(plan.status);
    // Everything below goes through this handle: a folder swapped for a symbolic link since the
    // review is refused here, and one swapped for another folder shows in the file's identity.
    const KestruneSupport::UniqueFd folder(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT)
            throw RenameExecutorError::sourceMissingAtExec(oldURL.string());
        throw RenameExecutorError::fileChangedAtExec(oldURL.string());
    }
    struct stat st {};
    if (::fstatat(folder.get(), oldName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw RenameExecutorError::sourceMissingAtExec(oldURL.string());
    if (!plan.plannedFile || PlannedFile::of(st) != *plan.plannedFile)
        throw RenameExecutorError::fileChangedAtExec(oldURL.string());
    const bool caseOnly = RenameFiles::isCaseOnly(oldURL, newURL);
    struct stat at {};
    if (::fstatat(folder.get(), newName.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0) {
        const auto target = RenameFiles::targetState(oldURL, newURL);
        if (!caseOnly || target != RenameFiles::TargetState::sameFile)
            throw RenameExecutorError::targetExistsAtExec(newURL.string());
    } else if (errno != ENOENT) {
        throw RenameExecutorError::targetExistsAtExec(newURL.string());
    }
    if (!S_ISREG(st.st_mode) && ::fstatat(folder.get(), oldName.c_str(), &st, 0) != 0)
        throw KestruneSupport::FileOpError(
            fmt::format("Cannot read \"{}\": {}", oldURL.string(), std::strerror(errno)), errno, oldURL);

    try {
        RenameFiles::moveCaseAwareIn(folder.get(), folderPath, oldName, newName,
                                     std::string(KestruneSupport::kHiddenWorkPrefix) + "rename-");
    } catch (const KestruneSupport::FileOpError& e) {
        throw RenameExecutorError::fileMoveFailed(e.what(), e.errorNumber());
    }

    try {
        persistence_.updateTrackAbsolutePath(plan.trackID, newURL.string());
    } catch (const std::exception& e) {
        try {
            RenameFiles::moveCaseAwareIn(folder.get(), folderPath, newName, oldName,
                                         std::string(KestruneSupport::kHiddenWorkPrefix) + "rename-");
        } catch (const KestruneSupport::FileOpError& back) {
            throw RenameExecutorError::dbUpdateFailed(
                fmt::format("{}; moving the file back failed ({}), it stays at \"{}\"", e.what(), back.what(),
                            newURL.string()),
                false);
        }
        throw RenameExecutorError::dbUpdateFailed(e.what(), true);
    }

    const FileFingerprint fingerprint = fingerprintOf(newURL, st);
    if (applyInMemory_) {
        lock.unlock(); // the owner may call back into us while it updates its list
        applyInMemory_(plan.trackID, newURL, fingerprint);
        lock.lock();
    }

    Outcome outcome{RenameReceipt{KestruneSupport::UUID::random(), plan.trackID, oldURL, newURL,
                                  KestruneSupport::Date::now()},
                    std::nullopt};
    try {
        log_.record(outcome.receipt);
    } catch (const std::exception& e) {
        outcome.receiptNotRecorded = e.what();
        KestruneSupport::DebugLog& debug = debugLog_ ? *debugLog_ : KestruneSupport::DebugLog::shared();
        debug.log("renaming.execute", "receipt_not_recorded",
                  {{"receipt_id", outcome.receipt.id.uuidString()},
                   {"path", KestruneSupport::storedPathText(newURL)},
                   {"error", e.what()}});
    }
    return outcome;
}

} // namespace KestruneCore
