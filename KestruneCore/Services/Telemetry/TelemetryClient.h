#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KestruneCore/Services/Telemetry/HttpTransport.h"
#include "KestruneCore/Services/Telemetry/InstallIdentity.h"
#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"
#include "KestruneCore/Services/Telemetry/TelemetryLog.h"
#include "KestruneCore/Services/Telemetry/TelemetryState.h"
#include "KestruneSupport/Date.h"

namespace KestruneCore {

// The one client of the web service. Nothing throws and nothing is retried: every failure is
// written to the telemetry log and the call ends without a result; the next launch or scan is
// the retry. There is no opt-out switch here: only the server's 204 to a scan batch stops them.
// Every method blocks for its request and may be called from several threads at once: the
// client's own members never change, and all shared state lives in TelemetryState.
class TelemetryClient {
public:
    struct ScanBatchTotals {
        std::int64_t accepted = 0;
        std::int64_t rejected = 0;
        bool operator==(const ScanBatchTotals&) const = default;
    };
    struct FeatureSubmission {
        std::string id;
        std::int64_t voteCount = 0;
    };
    using Clock = std::function<KestruneSupport::Date()>;

    static constexpr std::chrono::milliseconds kRequestTimeout{15000};
    static constexpr std::chrono::milliseconds kScanBatchTimeout{30000};
    static constexpr int kPageSize = 25;

    // `baseURL` must be an absolute https address; throws std::invalid_argument otherwise.
    TelemetryClient(const std::string& baseURL, InstallIdentity identity, TelemetryState& state,
                    std::shared_ptr<HttpTransport> transport, std::shared_ptr<TelemetryLogSink> log,
                    std::string locale, Clock clock = {});

    const InstallIdentity& identity() const { return identity_; }
    const std::string& baseURL() const { return baseURL_; }

    void registerInstall(bool telemetryOptedIn);
    void sendHeartbeat(bool force);
    std::optional<ScanBatchTotals> sendScanBatch(const std::vector<TelemetryScanEvent>& events);
    std::optional<std::string> submitBugReport(BugSeverity severity, const std::string& title,
                                               const std::string& body,
                                               const std::optional<std::string>& replyEmail,
                                               const std::optional<std::string>& diagnosticLog,
                                               const std::optional<std::vector<LogAttachment>>& attachments);
    std::optional<PaginatedResponse<BugReportSummary>> listBugReports(std::int64_t page,
                                                                      std::optional<BugStatus> status);
    std::optional<FeatureSubmission> submitFeatureRequest(const std::string& title, const std::string& body,
                                                          const std::optional<std::string>& replyEmail);
    std::optional<PaginatedResponse<FeatureRequestSummary>>
    listFeatureRequests(std::int64_t page, std::optional<FeatureStatus> status);

    // Splits into consecutive chunks of at most `size`; a size below 1 gives one chunk.
    static std::vector<std::vector<TelemetryScanEvent>> chunked(const std::vector<TelemetryScanEvent>& events,
                                                                std::int64_t size);
    // An internet date-time to the second with a zone: "2024-05-01T10:00:00Z", "…+02:00".
    static std::optional<KestruneSupport::Date> parseServerTime(std::string_view text);

private:
    enum class Outcome { sent, optedOut, failed };

    template <class Reply, class Message>
    std::optional<Reply> postJSON(const std::string& url, const Message& body);
    template <class Reply> std::optional<Reply> getJSON(const std::string& url);
    Outcome postScanBatch(const std::string& url, const ScanBatchRequest& body, ScanBatchTotals& totals);
    std::string scanBatchURL() const;
    std::string listURL(const char* path, std::int64_t page, const std::optional<std::string>& status) const;
    HttpHeaders postHeaders() const;
    void log(TelemetryLogLevel level, const std::string& message) const;

    std::string baseURL_;
    WebAddress base_;
    InstallIdentity identity_;
    TelemetryState& state_;
    std::shared_ptr<HttpTransport> transport_;
    std::shared_ptr<TelemetryLogSink> log_;
    std::string locale_;
    Clock clock_;
};

} // namespace KestruneCore
