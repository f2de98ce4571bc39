/*
 * Runs the bulk rename as a sequence of phases held in flow_. startRenameFlow reads the tags of
 * the given tracks through a watched job, and the end of that job opens the review. Applying there
 * moves on to the progress phase, while cancel, close and done clear the flow. These changes go
 * through setFlow, which replaces the sheet together with the phase and takes the new sheet from
 * makeSheet. The rename log, the executor and the progress model are built on one another in that
 * order when the progress phase begins.
 */
#include "App/Renaming/RenameFlowController.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/Shared/LibraryStore.h"
#include "App/Renaming/RenameBulkProgressSheet.h"
#include "App/Renaming/RenameBulkProgressViewModel.h"
#include "App/Renaming/RenameBulkReviewModal.h"
#include "App/Shared/GradeStyle.h"
#include "App/Shared/Icons.h"
#include "App/Shared/SheetDialog.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneCore/Services/Renaming/RenameExecutor.h"
#include "KestruneCore/Services/Renaming/RenameLogRepository.h"
#include "KestruneCore/Services/Renaming/RenamePreparation.h"
#include "KestruneSupport/PathText.h"

using namespace KestruneCore;

RenameFlowController::RenameFlowController(const AppContext& context, RenameApplyInMemory applyInMemory,
                                           QWidget* window)
    : QObject(window), store_(context.store), log_(context.log),
      environment_(context.tagWritingEnvironment()), applyInMemory_(std::move(applyInMemory)),
      window_(window) {}

// The progress sheet is built on *progress_, so the sheet is deleted at once, ahead of the model.
// The sheet is a child of the same window as this object and may already have been destroyed with
// it; the QPointer is then null.
RenameFlowController::~RenameFlowController() {
    if (sheet_)
        delete sheet_.data();
    progress_.reset();
}

QString RenameFlowController::unavailableText() {
    return tr("Rename unavailable \u2014 local database failed to open.");
}

// The static cast relies on makeSheet returning nothing but a RenameBulkReviewModal for the review
// phase.
RenameBulkReviewModal* RenameFlowController::reviewSheet() const {
    return flow_ && flow_->id() == "review" ? static_cast<RenameBulkReviewModal*>(sheet_.data()) : nullptr;
}

// The progress phase can also show the plain "unavailable" sheet, so the type is checked at run
// time and that sheet yields null.
RenameBulkProgressSheet* RenameFlowController::progressSheet() const {
    return flow_ && flow_->id() == "progress" ? qobject_cast<RenameBulkProgressSheet*>(sheet_.data())
                                              : nullptr;
}

void RenameFlowController::startRenameFlow(std::vector<Track> tracks) {
    // While the tags are being read flow_ is still empty, so the running job has to be tested as
    // well to ignore a second request.
    if (flow_ || (preparation_ && preparation_->running()))
        return;
    emit unloadPlayerRequested();
    // Shared by both callbacks: the first appends the usable inputs of each batch of outcomes, the
    // second moves the whole collection into the review.
    auto inputs = std::make_shared<std::vector<RenamePlanner::Input>>();
    preparation_ = std::make_unique<JobWatcher<TagReadOutcome>>(
        RenamePreparation::start(std::move(tracks), environment_.service()),
        [this, inputs](std::vector<TagReadOutcome> outcomes) {
            for (auto& outcome : outcomes) {
                // The failure is logged before the outcome is moved from below. A failed read does
                // not drop the track by itself: RenamePreparation::input decides whether it gives
                // an input.
                if (outcome.failure)
                    log_.log(
                        "rename", "tags_unreadable",
                        {{"path", KestruneSupport::storedPathText(outcome.track.fingerprint.absolutePath)},
                         {"error", *outcome.failure}});
                if (auto input = RenamePreparation::input(std::move(outcome)))
                    inputs->push_back(std::move(*input));
            }
        },
        [this, inputs] { setFlow(RenameFlow::review(std::move(*inputs))); });
}

void RenameFlowController::setFlow(std::optional<RenameFlow> flow) {
    if (sheet_) {
        sheet_->dismiss();
        // This often runs inside a signal sent by that very sheet, so deletion waits for the event
        // loop; deleting here would destroy the sender during its own emission.
        sheet_->deleteLater();
    }
    flow_ = std::move(flow);
    sheet_ = flow_ ? makeSheet(*flow_) : nullptr;
    if (sheet_)
        sheet_->present();
    emit flowChanged();
}

// Returns false without a library database and then leaves the log and executor members untouched.
// The log is created first because the executor is constructed from it.
bool RenameFlowController::makeRenameExecutor() {
    PersistenceController* persistence = store_.persistence();
    if (!persistence)
        return false;
    renameLog_ = std::make_unique<RenameLogRepository>(persistence->dbPool());
    executor_ = std::make_unique<RenameExecutor>(*persistence, *renameLog_, applyInMemory_, &log_);
    return true;
}

// Builds and connects the sheet for a phase but does not show it; setFlow stores and presents the
// result.
SheetDialog* RenameFlowController::makeSheet(const RenameFlow& flow) {
    if (const auto* review = std::get_if<RenameFlow::Review>(&flow.state)) {
        const QString initial = FilenameTemplatePresets::all.empty()
                                    ? QStringLiteral("{title}")
                                    : QString::fromUtf8(FilenameTemplatePresets::all.front().templateText);
        auto* sheet = new RenameBulkReviewModal(review->tracks, initial, review->previewTrack,
                                                review->previewTags, window_);
        // RenameFlow::progress takes its plans by value, so the flow owns a copy that does not
        // depend on the review sheet being closed.
        connect(sheet, &RenameBulkReviewModal::applyRequested, this,
                [this](const std::vector<RenamePlan>& plans) { setFlow(RenameFlow::progress(plans)); });
        connect(sheet, &RenameBulkReviewModal::cancelRequested, this, [this] { setFlow(std::nullopt); });
        return sheet;
    }
    // The variant has two alternatives and the review was handled above, so this one holds
    // Progress.
    const auto& plans = std::get<RenameFlow::Progress>(flow.state).plans;
    if (progress_ && progress_->phase() == RenameBulkProgressViewModel::Phase::running)
        return nullptr; // one batch at a time; cannot happen while its sheet is up
    // The old model was built on the current executor, so it goes before makeRenameExecutor
    // replaces that executor.
    progress_.reset();
    if (!makeRenameExecutor()) {
        auto* sheet = new SheetDialog(window_);
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(32, 32, 32, 32);
        layout->setSpacing(12);
        auto* icon = new QLabel;
        icon->setPixmap(Icons::symbol("exclamationmark.triangle.fill", GradeStyle::orange()).pixmap(40, 40));
        icon->setAlignment(Qt::AlignCenter);
        layout->addWidget(icon);
        auto* text = new QLabel(unavailableText());
        text->setObjectName("unavailableText");
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        auto* close = new QPushButton(tr("Close"));
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { setFlow(std::nullopt); });
        layout->addWidget(close, 0, Qt::AlignCenter);
        sheet->setFixedWidth(380);
        // A dismissal has to clear the flow just as the button does: as long as flow_ is set,
        // startRenameFlow returns at once.
        connect(sheet, &SheetDialog::dismissRequested, this, [this] { setFlow(std::nullopt); });
        return sheet;
    }
    progress_ = std::make_unique<RenameBulkProgressViewModel>(*executor_, log_);
    auto* sheet = new RenameBulkProgressSheet(*progress_, plans, window_);
    connect(sheet, &RenameBulkProgressSheet::doneRequested, this, [this] { setFlow(std::nullopt); });
    return sheet;
}
