#include "App/Renaming/RenameBulkProgressViewModel.h"

#include <fmt/format.h>

#include "KestruneSupport/FileErrorText.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileURL.h"

using namespace KestruneCore;

namespace {

// A string value as a quoted literal: quote, apostrophe and backslash get a backslash, control
// characters their escape, so that a path with any of them reads back unambiguously.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:X}}}", static_cast<unsigned>(c));
            else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string statusText(const RenamePlanStatus& status) {
    const std::string type = "KestruneCore.RenamePlanStatus.";
    using Kind = RenamePlanStatus::Kind;
    switch (status.kind) {
    case Kind::conflict:
        return type + "conflict(existingURL: " + fileURLString(status.existingURL) + ")";
    case Kind::batchCollision:
        return type + "batchCollision(otherTrackID: " + status.otherTrackID.uuidString() + ")";
    case Kind::willRename:
        return type + "willRename";
    case Kind::noop:
        return type + "noop";
    case Kind::missingFile:
        return type + "missingFile";
    case Kind::readOnlyParent:
        return type + "readOnlyParent";
    case Kind::sanitizedToEmpty:
        return type + "sanitizedToEmpty";
    }
    return type;
}

// Why a reviewed rename no longer applies, as the user reads it.
std::string planText(const RenamePlanStatus& status) {
    using Kind = RenamePlanStatus::Kind;
    switch (status.kind) {
    case Kind::conflict:
        return "A file with the new name is already in the folder, so this one keeps its name.";
    case Kind::batchCollision:
        return "Another file of this batch gets the same name, so this one keeps its name.";
    case Kind::noop:
        return "The file already has this name.";
    case Kind::missingFile:
        return "The file is no longer where it was scanned.";
    case Kind::readOnlyParent:
        return "Its folder cannot be written to, so the file keeps its name.";
    case Kind::sanitizedToEmpty:
        return "The new name would be empty without the characters a file name cannot hold.";
    case Kind::willRename:
        break;
    }
    return "The file could not be renamed; the details are in the debug log.";
}

} // namespace

std::string RenameBulkProgressViewModel::reasonText(const std::exception& error) {
    const auto* rename = dynamic_cast<const RenameExecutorError*>(&error);
    if (!rename) {
        if (const auto* file = dynamic_cast<const FileOpError*>(&error))
            return fmt::format("The file could not be renamed: {}.", fileErrorSummary(file->errorNumber()));
        return "The file could not be renamed; the details are in the debug log.";
    }
    using Case = RenameExecutorError::Case;
    switch (rename->kind()) {
    case Case::planNotApplicable:
        return planText(rename->status().value_or(RenamePlanStatus{}));
    case Case::sourceMissingAtExec:
        return "The file is no longer where it was scanned.";
    case Case::fileChangedAtExec:
        return "The file or its folder changed after the names were reviewed, so it keeps its name. Review "
               "the "
               "names again.";
    case Case::targetExistsAtExec:
        return "A file with the new name is already in the folder, so this one keeps its name.";
    case Case::fileMoveFailed:
        if (rename->errorNumber() != 0)
            return fmt::format("The file could not be renamed: {}.", fileErrorSummary(rename->errorNumber()));
        return "The file could not be renamed; the details are in the debug log.";
    case Case::dbUpdateFailed:
        return rename->rolledBack() ? "The library could not be updated, so the file keeps its old name."
                                    : "The file has its new name, but the library could not be updated and "
                                      "still lists the old "
                                      "one. Scan its folder again.";
    }
    return "The file could not be renamed; the details are in the debug log.";
}

std::string RenameBulkProgressViewModel::detailText(const std::exception& error) {
    const auto* rename = dynamic_cast<const RenameExecutorError*>(&error);
    if (!rename)
        return error.what();
    using Case = RenameExecutorError::Case;
    switch (rename->kind()) {
    case Case::planNotApplicable:
        return "planNotApplicable(status: " + statusText(rename->status().value_or(RenamePlanStatus{})) + ")";
    case Case::sourceMissingAtExec:
        return "sourceMissingAtExec(path: " + literal(rename->detail()) + ")";
    case Case::fileChangedAtExec:
        return "fileChangedAtExec(path: " + literal(rename->detail()) + ")";
    case Case::targetExistsAtExec:
        return "targetExistsAtExec(path: " + literal(rename->detail()) + ")";
    case Case::fileMoveFailed:
        return "fileMoveFailed(reason: " + literal(rename->detail()) + ")";
    case Case::dbUpdateFailed:
        return "dbUpdateFailed(reason: " + literal(rename->detail()) + ")";
    }
    return error.what();
}

RenameBulkProgressViewModel::RenameBulkProgressViewModel(RenameExecutor& executor, DebugLog& log,
                                                         QObject* parent)
    : QObject(parent), log_(log), batch_(executor) {}

RenameBulkProgressViewModel::~RenameBulkProgressViewModel() = default;

int RenameBulkProgressViewModel::successCount() const {
    int n = 0;
    for (const auto& r : results_)
        n += r.succeeded() ? 1 : 0;
    return n;
}

int RenameBulkProgressViewModel::failureCount() const {
    return processedCount() - successCount();
}

void RenameBulkProgressViewModel::start(std::vector<RenamePlan> plans) {
    if (started_)
        return;
    started_ = true;
    totalCount_ = static_cast<int>(plans.size());
    emit changed();
    // The batch runs in the core; its reports reach this object on the GUI thread.
    RenameBatch::Observer observer;
    observer.starting = [this](const RenamePlan& plan) {
        QMetaObject::invokeMethod(
            this,
            [this, name = QString::fromStdString(plan.displayName)] {
                currentItem_ = name;
                emit changed();
            },
            Qt::QueuedConnection);
    };
    observer.finished = [this](const RenamePlan& plan, RenameExecutor::Outcome* outcome,
                               const std::exception* error) {
        QMetaObject::invokeMethod(
            this,
            [this, result = resultOf(plan, outcome, error)] {
                results_.push_back(result);
                emit changed();
            },
            Qt::QueuedConnection);
    };
    observer.ended = [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                phase_ = Phase::complete;
                currentItem_.reset();
                emit changed();
                emit completed();
            },
            Qt::QueuedConnection);
    };
    batch_.start(std::move(plans), std::move(observer));
}

void RenameBulkProgressViewModel::cancel() {
    if (started_)
        batch_.cancel();
}

RenameBulkProgressViewModel::Result RenameBulkProgressViewModel::resultOf(const RenamePlan& plan,
                                                                          RenameExecutor::Outcome* outcome,
                                                                          const std::exception* error) {
    Result result{plan.id, plan.displayName, plan.oldURL.filename().string(), plan.newURL.filename().string(),
                  Failure{}};
    if (outcome) {
        DebugLog::Fields fields{{"old", result.oldName}, {"new", result.newName}};
        if (outcome->receiptNotRecorded)
            fields["undo"] = "unavailable: " + *outcome->receiptNotRecorded;
        log_.log("rename", "OK", fields);
        result.kind = Success{std::move(outcome->receipt), std::move(outcome->receiptNotRecorded)};
    } else {
        const std::string reason = reasonText(*error);
        log_.log("rename", "FAILED",
                 {{"old", result.oldName}, {"new", result.newName}, {"reason", detailText(*error)}});
        result.kind = Failure{reason};
    }
    return result;
}
