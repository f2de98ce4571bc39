#include "App/Tagging/TagsBulkProgressViewModel.h"

#include "App/Tagging/TagFileEvents.h"

using namespace KestruneCore;

TagsBulkProgressViewModel::TagsBulkProgressViewModel(BulkTagWriteCoordinator coordinator,
                                                     std::vector<BulkTagWriteItem> requests,
                                                     TagFieldPolicySet policy, BulkTagWritePrecheck precheck,
                                                     QObject* parent)
    : QObject(parent), coordinator_(std::move(coordinator)), requests_(std::move(requests)), policy_(policy),
      precheck_(std::move(precheck)), total_(static_cast<int>(requests_.size())) {}

TagsBulkProgressViewModel::~TagsBulkProgressViewModel() {
    if (job_)
        job_->requestStop();
    // The consumer ends with the stream, right after the file in hand; what it posted to this
    // object after that is dropped with the object.
    if (consumer_.joinable())
        consumer_.join();
}

void TagsBulkProgressViewModel::start() {
    if (job_)
        return;
    job_ = coordinator_.write(requests_, policy_, precheck_);
    if (isCancelling_)
        job_->requestStop();
    consumer_ = std::thread([this, events = &job_->events()] {
        while (auto event = events->next())
            QMetaObject::invokeMethod(
                this, [this, e = std::move(*event)] { apply(e); }, Qt::QueuedConnection);
    });
}

void TagsBulkProgressViewModel::cancel() {
    isCancelling_ = true;
    if (job_)
        job_->requestStop();
    emit changed();
}

double TagsBulkProgressViewModel::fractionComplete() const {
    if (total_ < 1)
        return 1.0;
    return static_cast<double>(processed_) / static_cast<double>(total_);
}

void TagsBulkProgressViewModel::apply(const BulkTagWriteProgress& event) {
    switch (event.kind) {
    case BulkTagWriteProgress::Kind::progress:
        processed_ = event.processed;
        lastWrittenName_ = QString::fromStdString(event.url.filename().string());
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
    if (summary_ && event.kind == BulkTagWriteProgress::Kind::completed)
        emit completed();
}
