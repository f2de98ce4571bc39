#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QThreadPool>

#include "KestruneCore/Services/Telemetry/TelemetryClient.h"
#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

// The model behind the Roadmap tab: both public lists, their filters, loading and error states,
// and the outcome texts of both forms. Requests run on worker threads; results come back to the
// GUI thread. Every load and submission carries a generation: an answer that a newer request of
// the same kind has overtaken is dropped, so a late reply never overrides newer state.
class RoadmapViewModel : public QObject {
    Q_OBJECT
public:
    // The web client, taken anew at each request; none when no web service is configured.
    using ClientSource = std::function<KestruneCore::TelemetryClient*()>;
    // The debug-log excerpt of a bug report (read on the worker).
    using AttachLog = std::function<std::optional<KestruneCore::LogAttachment>()>;
    using Done = std::function<void(bool accepted)>;

    static constexpr std::int64_t kPage = 1;
    static constexpr int kReferenceLength = 8;
    static constexpr std::int64_t kMergedVoteThreshold = 2;

    static const QString kBugsLoadFailed;
    static const QString kFeaturesLoadFailed;
    static const QString kTitleAndBodyRequired;
    static const QString kSubmitFailed;

    // Defaults: the shared telemetry context's client and the debug log's last 5000 lines.
    explicit RoadmapViewModel(ClientSource client = {}, AttachLog attachLog = {}, QObject* parent = nullptr);
    // Waits for requests in flight (the program aborts them first when it ends).
    ~RoadmapViewModel() override;

    bool isServiceConfigured() const { return client_() != nullptr; }

    const std::vector<KestruneCore::BugReportSummary>& bugReports() const { return bugReports_; }
    const std::vector<KestruneCore::FeatureRequestSummary>& featureRequests() const {
        return featureRequests_;
    }
    bool bugsLoading() const { return bugsLoading_; }
    bool featuresLoading() const { return featuresLoading_; }
    const std::optional<QString>& bugsErrorMessage() const { return bugsErrorMessage_; }
    const std::optional<QString>& featuresErrorMessage() const { return featuresErrorMessage_; }
    std::optional<KestruneCore::BugStatus> bugStatusFilter() const { return bugStatusFilter_; }
    std::optional<KestruneCore::FeatureStatus> featureStatusFilter() const { return featureStatusFilter_; }
    const std::optional<QString>& bugSubmitSuccess() const { return bugSubmitSuccess_; }
    const std::optional<QString>& featureSubmitSuccess() const { return featureSubmitSuccess_; }
    const std::optional<QString>& bugSubmitError() const { return bugSubmitError_; }
    const std::optional<QString>& featureSubmitError() const { return featureSubmitError_; }
    bool isSubmittingBug() const { return isSubmittingBug_; }
    bool isSubmittingFeature() const { return isSubmittingFeature_; }

    // Changing a filter loads nothing by itself; the lists start the load.
    void setBugStatusFilter(std::optional<KestruneCore::BugStatus> status);
    void setFeatureStatusFilter(std::optional<KestruneCore::FeatureStatus> status);
    void clearBugSubmitSuccess();
    void clearFeatureSubmitSuccess();

    // Bugs to their end, then features; refreshAllFinished() follows.
    void refreshAll();
    // The first page with the filter in force; `then` runs when this load has ended.
    void refreshBugs(std::function<void()> then = {});
    void refreshFeatures(std::function<void()> then = {});

    // Validates (title and description must not be blank), sends, and on success reloads the list
    // of that kind before `done(true)`; `done(false)` with the reason in the submit error.
    void submitBug(KestruneCore::BugSeverity severity, const QString& title, const QString& body,
                   const QString& replyEmail, bool attachLog, Done done = {});
    void submitFeature(const QString& title, const QString& body, const QString& replyEmail, Done done = {});

signals:
    void bugsChanged();
    void featuresChanged();
    void bugFormChanged();
    void featureFormChanged();
    void refreshAllFinished();

private:
    template <class Result> void onWorker(std::function<Result()> work, std::function<void(Result)> apply);

    ClientSource client_;
    AttachLog attachLog_;

    std::vector<KestruneCore::BugReportSummary> bugReports_;
    std::vector<KestruneCore::FeatureRequestSummary> featureRequests_;
    bool bugsLoading_ = false;
    bool featuresLoading_ = false;
    std::optional<QString> bugsErrorMessage_;
    std::optional<QString> featuresErrorMessage_;
    std::optional<KestruneCore::BugStatus> bugStatusFilter_;
    std::optional<KestruneCore::FeatureStatus> featureStatusFilter_;
    std::optional<QString> bugSubmitSuccess_;
    std::optional<QString> featureSubmitSuccess_;
    std::optional<QString> bugSubmitError_;
    std::optional<QString> featureSubmitError_;
    bool isSubmittingBug_ = false;
    bool isSubmittingFeature_ = false;

    std::uint64_t bugsGeneration_ = 0;
    std::uint64_t featuresGeneration_ = 0;
    std::uint64_t bugSubmitGeneration_ = 0;
    std::uint64_t featureSubmitGeneration_ = 0;

    // The model's own workers end with it, so no request outlives the libraries it uses.
    QThreadPool workers_;
};
