#include "App/Renaming/RenameBulkProgressViewModel.h"

#include <fmt/format.h>

#include "KestruneCore/Support/FileURL.h"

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

} // namespace

std::string RenameBulkProgressViewModel::reasonText(const std::exception& error) {
    const auto* rename = dynamic_cast<const RenameExecutorError*>(&error);
    if (!rename)
        return error.what();
    using Case = RenameExecutorError::Case;
    switch (rename->kind()) {
    case Case::planNotApplicable:
        return "planNotApplicable(status: " + statusText(rename->status().value_or(RenamePlanStatus{})) + ")";
    case Case::sourceMissingAtExec:
        return "sourceMissingAtExec(path: " + literal(rename->detail()) + ")";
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
    : QObject(parent), executor_(executor), log_(log) {}

RenameBulkProgressViewModel::~RenameBulkProgressViewModel() {
    cancelled_ = true;
    if (worker_.joinable())
        worker_.join();
}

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
    worker_ = std::thread([this, plans = std::move(plans)] {
        for (const RenamePlan& plan : plans) {
            if (cancelled_)
                break;
            QMetaObject::invokeMethod(
                this,
                [this, name = QString::fromStdString(plan.displayName)] {
                    currentItem_ = name;
                    emit changed();
                },
                Qt::QueuedConnection);
            Result result = runOne(plan);
            QMetaObject::invokeMethod(
                this,
                [this, result = std::move(result)] {
                    results_.push_back(result);
                    emit changed();
                },
                Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            this,
            [this] {
                phase_ = Phase::complete;
                currentItem_.reset();
                emit changed();
                emit completed();
            },
            Qt::QueuedConnection);
    });
}

void RenameBulkProgressViewModel::cancel() {
    if (started_)
        cancelled_ = true;
}

RenameBulkProgressViewModel::Result RenameBulkProgressViewModel::runOne(const RenamePlan& plan) {
    Result result{plan.id, plan.displayName, plan.oldURL.filename().string(), plan.newURL.filename().string(),
                  Failure{}};
    try {
        auto outcome = executor_.execute(plan);
        DebugLog::Fields fields{{"old", result.oldName}, {"new", result.newName}};
        if (outcome.receiptNotRecorded)
            fields["undo"] = "unavailable: " + *outcome.receiptNotRecorded;
        log_.log("rename", "OK", fields);
        result.kind = Success{std::move(outcome.receipt), std::move(outcome.receiptNotRecorded)};
    } catch (const std::exception& e) {
        const std::string reason = reasonText(e);
        log_.log("rename", "FAILED", {{"old", result.oldName}, {"new", result.newName}, {"reason", reason}});
        result.kind = Failure{reason};
    }
    return result;
}
