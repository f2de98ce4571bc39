#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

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

    const std::vector<KestruneCore::BugReportSummary>& bugReports() const { return bugs_.items; }
    const std::vector<KestruneCore::FeatureRequestSummary>& featureRequests() const {
        return features_.items;
    }
    bool bugsLoading() const { return bugs_.loading; }
    bool featuresLoading() const { return features_.loading; }
    const std::optional<QString>& bugsErrorMessage() const { return bugs_.errorMessage; }
    const std::optional<QString>& featuresErrorMessage() const { return features_.errorMessage; }
    std::optional<KestruneCore::BugStatus> bugStatusFilter() const { return bugs_.filter; }
    std::optional<KestruneCore::FeatureStatus> featureStatusFilter() const { return features_.filter; }
    const std::optional<QString>& bugSubmitSuccess() const { return bugs_.submitSuccess; }
    const std::optional<QString>& featureSubmitSuccess() const { return features_.submitSuccess; }
    const std::optional<QString>& bugSubmitError() const { return bugs_.submitError; }
    const std::optional<QString>& featureSubmitError() const { return features_.submitError; }
    bool isSubmittingBug() const { return bugs_.submitting; }
    bool isSubmittingFeature() const { return features_.submitting; }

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
    // One list with its filter, load state and the outcome of its form.
    template <class Item, class Status> struct Section {
        std::vector<Item> items;
        bool loading = false;
        std::optional<QString> errorMessage;
        std::optional<Status> filter;
        std::optional<QString> submitSuccess;
        std::optional<QString> submitError;
        bool submitting = false;
        std::uint64_t loadGeneration = 0;
        std::uint64_t submitGeneration = 0;
        QString loadFailed;
        void (RoadmapViewModel::*listChanged)();
        void (RoadmapViewModel::*formChanged)();
    };
    using BugSection = Section<KestruneCore::BugReportSummary, KestruneCore::BugStatus>;
    using FeatureSection = Section<KestruneCore::FeatureRequestSummary, KestruneCore::FeatureStatus>;

    template <class Result> void onWorker(std::function<Result()> work, std::function<void(Result)> apply);
    template <class S, class Fetch> void refresh(S& section, Fetch fetch, std::function<void()> then);
    // The shared road of both forms: validate, send on a worker, then reload the list.
    template <class S, class Answer>
    void submit(S& section, const QString& title, const QString& body,
                std::function<std::optional<Answer>()> work,
                std::function<QString(const Answer&)> successText,
                std::function<void(std::function<void()>)> reload, Done done);

    ClientSource client_;
    AttachLog attachLog_;
    BugSection bugs_;
    FeatureSection features_;
};
