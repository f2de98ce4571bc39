/*
 * Runs a bulk tag write and folds its events into state that a view can read. start() creates the
 * job and attaches a watcher to its channel, and the watcher hands the events to apply(), which
 * stores them and then emits changed(). cancel() may come before start(): the flag is kept, and
 * the new job is told to stop as soon as it exists.
 */
#include "App/Tagging/TagsBulkProgressViewModel.h"

#include "App/Shared/QtText.h"
#include "App/Tagging/TagFileEvents.h"

using namespace KestruneCore;

TagsBulkProgressViewModel::TagsBulkProgressViewModel(BulkTagWriteCoordinator coordinator,
                                                     std::vector<BulkTagWriteItem> requests,
                                                     TagFieldPolicySet policy, BulkTagWritePrecheck precheck,
                                                     QObject* parent)
    : QObject(parent), coordinator_(std::move(coordinator)), requests_(std::move(requests)), policy_(policy),
      precheck_(std::move(precheck)), total_(static_cast<int>(requests_.size())) {}

TagsBulkProgressViewModel::~TagsBulkProgressViewModel() {
    // No event is delivered from here on; the job stops after the file in hand.
    watcher_.reset();
    if (job_)
        job_->requestStop();
}

void TagsBulkProgressViewModel::start() {
    if (job_)
        return;
    job_ = coordinator_.write(requests_, policy_, precheck_);
    if (isCancelling_)
        job_->requestStop();
    watcher_ = std::make_unique<JobWatcher<BulkTagWriteProgress>>(
        job_->channel(), [this](std::vector<BulkTagWriteProgress> events) {
            for (const auto& event : events)
                apply(event);
        });
}

void TagsBulkProgressViewModel::cancel() {
    isCancelling_ = true;
    if (job_)
        job_->requestStop();
    emit changed();
}

// An empty batch counts as complete, which also avoids dividing by zero. With 3 processed of 12
// the result is 0.25. A failed event leaves processed_ as it was.
double TagsBulkProgressViewModel::fractionComplete() const {
    if (total_ < 1)
        return 1.0;
    return static_cast<double>(processed_) / static_cast<double>(total_);
}

void TagsBulkProgressViewModel::apply(const BulkTagWriteProgress& event) {
    switch (event.kind) {
    case BulkTagWriteProgress::Kind::progress:
        processed_ = event.processed;
        lastWrittenName_ = shownPath(event.url.filename());
        // A reason on a progress event does not make the file a failure: it still counts as
        // written and is announced.
        if (!event.reason.empty())
            notUndoable_.push_back({event.url, event.reason});
        TagFileEvents::shared().announce(event.url);
        break;
    case BulkTagWriteProgress::Kind::failed:
        failures_.push_back({event.url, event.reason});
        break;
    case BulkTagWriteProgress::Kind::completed:
        summary_ = event.summary;
        break;
    }
    emit changed();
    // Sent after changed(), so a listener to completed() finds summary_ set and the views already
    // told.
    if (summary_ && event.kind == BulkTagWriteProgress::Kind::completed)
        emit completed();
}
