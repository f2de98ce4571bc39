/*
 * Runs a batch of rename plans and turns what the batch reports into rows for display. start()
 * hands the plans to a RenameBatch held by a JobWatcher, whose events arrive in apply(): a
 * starting event sets the current item, and any other becomes a Result through resultOf().
 * Failures pass through reasonText(), which picks a sentence by exception type and kind. When the
 * batch ends, the finish callback settles the phase and then emits completed(). The counts are
 * worked out from results_, so they agree with the rows.
 */
#include "App/Renaming/RenameBulkProgressViewModel.h"

#include <fmt/format.h>

#include "App/Shared/QtText.h"
#include "KestruneSupport/FileErrorText.h"
#include "KestruneSupport/FileOps.h"
#include "KestruneSupport/FileURL.h"

using namespace KestruneCore;

namespace {

// Why a reviewed rename no longer applies, as the user reads it.
std::string planText(const RenamePlanStatus& status) {
    using Kind = RenamePlanStatus::Kind;
    // There is no default label, so a compiler can warn when a new kind has no sentence.
    // willRename gives no reason for a refusal and falls through to the general text.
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
    // The executor's own error is tried first because its kind selects the sentence. A FileOpError
    // gives an error number to summarize; other exceptions get the general text, so what() does
    // not reach the row.
    const auto* rename = dynamic_cast<const RenameExecutorError*>(&error);
    if (!rename) {
        if (const auto* file = dynamic_cast<const KestruneSupport::FileOpError*>(&error))
            return fmt::format("The file could not be renamed: {}.",
                               KestruneSupport::fileErrorSummary(file->errorNumber()));
        return "The file could not be renamed; the details are in the debug log.";
    }
    using Case = RenameExecutorError::Case;
    switch (rename->kind()) {
    case Case::planNotApplicable:
        // The status is optional; a default one stands in when it is empty, so planText() has a
        // kind to switch on.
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
        // Zero means that there is no error number to summarize.
        if (rename->errorNumber() != 0)
            return fmt::format("The file could not be renamed: {}.",
                               KestruneSupport::fileErrorSummary(rename->errorNumber()));
        return "The file could not be renamed; the details are in the debug log.";
    case Case::dbUpdateFailed:
        return rename->rolledBack() ? "The library could not be updated, so the file keeps its old name."
                                    : "The file has its new name, but the library could not be updated and "
                                      "still lists the old "
                                      "one. Scan its folder again.";
    }
    return "The file could not be renamed; the details are in the debug log.";
}

RenameBulkProgressViewModel::RenameBulkProgressViewModel(RenameExecutor& executor,
                                                         KestruneSupport::DebugLog& log, QObject* parent)
    : QObject(parent), executor_(executor), log_(log) {}

RenameBulkProgressViewModel::~RenameBulkProgressViewModel() = default;

int RenameBulkProgressViewModel::successCount() const {
    int n = 0;
    for (const auto& r : results_)
        n += r.succeeded() ? 1 : 0;
    return n;
}

int RenameBulkProgressViewModel::failureCount() const {
    // Plans that a cancel left unprocessed do not count as failures: with 10 plans, 6 processed
    // and 5 succeeded, this gives 1.
    return processedCount() - successCount();
}

void RenameBulkProgressViewModel::start(std::vector<RenamePlan> plans) {
    // batch_ is not reset on completion, so one view model runs one batch.
    if (batch_)
        return;
    // The size is read before plans is moved from, and changed() goes out before the batch is
    // made, so listeners know the total before the first result.
    totalCount_ = static_cast<int>(plans.size());
    emit changed();
    batch_ = std::make_unique<JobWatcher<RenameBatchEvent, RenameBatch>>(
        RenameBatch::start(executor_, log_, std::move(plans)),
        [this](std::vector<RenameBatchEvent> events) { apply(std::move(events)); },
        [this] {
            // The state is final before either signal goes out, so a slot that reads it sees the
            // finished batch with no file in hand.
            phase_ = Phase::complete;
            currentItem_.reset();
            emit changed();
            emit completed();
        });
}

void RenameBulkProgressViewModel::cancel() {
    if (batch_)
        batch_->requestStop();
}

void RenameBulkProgressViewModel::apply(std::vector<RenameBatchEvent> events) {
    for (RenameBatchEvent& event : events) {
        if (event.kind == RenameBatchEvent::Kind::starting)
            currentItem_ = shownText(event.plan.displayName);
        else
            results_.push_back(resultOf(std::move(event)));
    }
    // One signal covers the whole delivery, so three events cause one refresh.
    emit changed();
}

RenameBulkProgressViewModel::Result RenameBulkProgressViewModel::resultOf(RenameBatchEvent event) {
    const RenamePlan& plan = event.plan;
    Result result{plan.id, plan.displayName, plan.oldURL.filename().string(), plan.newURL.filename().string(),
                  Failure{}};
    if (event.outcome) {
        result.kind =
            Success{std::move(event.outcome->receipt), std::move(event.outcome->receiptNotRecorded)};
        return result;
    }
    // An event without an outcome must carry an exception, since rethrow_exception needs a
    // non-null pointer. Rethrowing is how the stored error gets back a type that reasonText() can
    // inspect.
    try {
        std::rethrow_exception(event.error);
    } catch (const std::exception& error) {
        result.kind = Failure{reasonText(error)};
    } catch (...) {
        result.kind = Failure{"The file could not be renamed; the details are in the debug log."};
    }
    return result;
}
