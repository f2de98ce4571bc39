#include "App/Roadmap/RoadmapViewModel.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"
#include "KestruneCore/Services/Telemetry/TelemetryContext.h"
#include "KestruneCore/Support/Unicode.h"

using namespace KestruneCore;

const QString RoadmapViewModel::kBugsLoadFailed =
    QStringLiteral("Could not load bug reports. Check your connection and try again.");
const QString RoadmapViewModel::kFeaturesLoadFailed =
    QStringLiteral("Could not load feature requests. Check your connection and try again.");
const QString RoadmapViewModel::kTitleAndBodyRequired = QStringLiteral("Title and description are required.");
const QString RoadmapViewModel::kSubmitFailed =
    QString::fromUtf8("Couldn't submit. Check your connection \u2014 your draft is still here.");

namespace {

bool blank(const QString& s) {
    return trimmed(s.toStdString()).empty();
}

std::optional<std::string> optionalText(const QString& s) {
    return s.toStdString();
}

} // namespace

RoadmapViewModel::RoadmapViewModel(ClientSource client, AttachLog attachLog, QObject* parent)
    : QObject(parent),
      client_(client ? std::move(client) : ClientSource([] { return TelemetryContext::shared().client(); })),
      attachLog_(attachLog ? std::move(attachLog) : AttachLog([] {
          return LogAttachmentBuilder::attachDebugLog(LogAttachmentBuilder::kDefaultMaxLines);
      })) {}

RoadmapViewModel::~RoadmapViewModel() {
    workers_.waitForDone();
}

template <class Result>
void RoadmapViewModel::onWorker(std::function<Result()> work, std::function<void(Result)> apply) {
    auto* watcher = new QFutureWatcher<Result>(this);
    connect(watcher, &QFutureWatcher<Result>::finished, this, [watcher, apply = std::move(apply)] {
        apply(watcher->result());
        watcher->deleteLater();
    });
    watcher->setFuture(QtConcurrent::run(&workers_, std::move(work)));
}

void RoadmapViewModel::setBugStatusFilter(std::optional<BugStatus> status) {
    if (bugStatusFilter_ == status)
        return;
    bugStatusFilter_ = status;
    emit bugsChanged();
}

void RoadmapViewModel::setFeatureStatusFilter(std::optional<FeatureStatus> status) {
    if (featureStatusFilter_ == status)
        return;
    featureStatusFilter_ = status;
    emit featuresChanged();
}

void RoadmapViewModel::clearBugSubmitSuccess() {
    bugSubmitSuccess_.reset();
    emit bugsChanged();
}

void RoadmapViewModel::clearFeatureSubmitSuccess() {
    featureSubmitSuccess_.reset();
    emit featuresChanged();
}

void RoadmapViewModel::refreshAll() {
    refreshBugs([this] { refreshFeatures([this] { emit refreshAllFinished(); }); });
}

void RoadmapViewModel::refreshBugs(std::function<void()> then) {
    TelemetryClient* client = client_();
    if (!client) {
        if (then)
            then();
        return;
    }
    const std::uint64_t generation = ++bugsGeneration_;
    bugsLoading_ = true;
    bugsErrorMessage_.reset();
    emit bugsChanged();
    const auto filter = bugStatusFilter_;
    using Page = std::optional<PaginatedResponse<BugReportSummary>>;
    onWorker<Page>([client, filter] { return client->listBugReports(kPage, filter); },
                   [this, generation, then = std::move(then)](Page page) {
                       if (generation == bugsGeneration_) {
                           if (page)
                               bugReports_ = std::move(page->data);
                           else
                               bugsErrorMessage_ = kBugsLoadFailed;
                           bugsLoading_ = false;
                           emit bugsChanged();
                       }
                       if (then)
                           then();
                   });
}

void RoadmapViewModel::refreshFeatures(std::function<void()> then) {
    TelemetryClient* client = client_();
    if (!client) {
        if (then)
            then();
        return;
    }
    const std::uint64_t generation = ++featuresGeneration_;
    featuresLoading_ = true;
    featuresErrorMessage_.reset();
    emit featuresChanged();
    const auto filter = featureStatusFilter_;
    using Page = std::optional<PaginatedResponse<FeatureRequestSummary>>;
    onWorker<Page>([client, filter] { return client->listFeatureRequests(kPage, filter); },
                   [this, generation, then = std::move(then)](Page page) {
                       if (generation == featuresGeneration_) {
                           if (page)
                               featureRequests_ = std::move(page->data);
                           else
                               featuresErrorMessage_ = kFeaturesLoadFailed;
                           featuresLoading_ = false;
                           emit featuresChanged();
                       }
                       if (then)
                           then();
                   });
}

void RoadmapViewModel::submitBug(BugSeverity severity, const QString& title, const QString& body,
                                 const QString& replyEmail, bool attachLog, Done done) {
    if (blank(title) || blank(body)) {
        bugSubmitError_ = kTitleAndBodyRequired;
        emit bugFormChanged();
        if (done)
            done(false);
        return;
    }
    const std::uint64_t generation = ++bugSubmitGeneration_;
    isSubmittingBug_ = true;
    bugSubmitError_.reset();
    bugSubmitSuccess_.reset();
    emit bugFormChanged();
    emit bugsChanged();
    TelemetryClient* client = client_();
    auto finish = [this, generation, done](std::optional<std::string> id) {
        if (generation != bugSubmitGeneration_) {
            if (done)
                done(id.has_value());
            return;
        }
        if (!id) {
            bugSubmitError_ = kSubmitFailed;
            isSubmittingBug_ = false;
            emit bugFormChanged();
            if (done)
                done(false);
            return;
        }
        bugSubmitSuccess_ = QString::fromUtf8("Thanks \u2014 bug report submitted. Reference: ") +
                            QString::fromStdString(*id).left(kReferenceLength);
        emit bugsChanged();
        refreshBugs([this, generation, done] {
            if (generation == bugSubmitGeneration_) {
                isSubmittingBug_ = false;
                emit bugFormChanged();
            }
            if (done)
                done(true);
        });
    };
    if (!client) {
        finish(std::nullopt);
        return;
    }
    AttachLog attach = attachLog ? attachLog_ : AttachLog();
    onWorker<std::optional<std::string>>(
        [client, severity, t = title.toStdString(), b = body.toStdString(), r = optionalText(replyEmail),
         attach] {
            std::optional<std::vector<LogAttachment>> attachments;
            if (attach)
                if (auto a = attach())
                    attachments = std::vector<LogAttachment>{std::move(*a)};
            return client->submitBugReport(severity, t, b, r, std::nullopt, attachments);
        },
        std::move(finish));
}

void RoadmapViewModel::submitFeature(const QString& title, const QString& body, const QString& replyEmail,
                                     Done done) {
    if (blank(title) || blank(body)) {
        featureSubmitError_ = kTitleAndBodyRequired;
        emit featureFormChanged();
        if (done)
            done(false);
        return;
    }
    const std::uint64_t generation = ++featureSubmitGeneration_;
    isSubmittingFeature_ = true;
    featureSubmitError_.reset();
    featureSubmitSuccess_.reset();
    emit featureFormChanged();
    emit featuresChanged();
    TelemetryClient* client = client_();
    using Answer = std::optional<TelemetryClient::FeatureSubmission>;
    auto finish = [this, generation, done](Answer answer) {
        if (generation != featureSubmitGeneration_) {
            if (done)
                done(answer.has_value());
            return;
        }
        if (!answer) {
            featureSubmitError_ = kSubmitFailed;
            isSubmittingFeature_ = false;
            emit featureFormChanged();
            if (done)
                done(false);
            return;
        }
        featureSubmitSuccess_ =
            answer->voteCount < kMergedVoteThreshold
                ? QString::fromUtf8("Thanks \u2014 feature request submitted.")
                : QString::fromUtf8(
                      "Thanks \u2014 your vote was added to an existing request (now %1 votes).")
                      .arg(QString::fromStdString(std::to_string(answer->voteCount)));
        emit featuresChanged();
        refreshFeatures([this, generation, done] {
            if (generation == featureSubmitGeneration_) {
                isSubmittingFeature_ = false;
                emit featureFormChanged();
            }
            if (done)
                done(true);
        });
    };
    if (!client) {
        finish(std::nullopt);
        return;
    }
    onWorker<Answer>([client, t = title.toStdString(), b = body.toStdString(),
                      r = optionalText(replyEmail)] { return client->submitFeatureRequest(t, b, r); },
                     std::move(finish));
}
