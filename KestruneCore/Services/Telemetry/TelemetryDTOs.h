#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "KestruneSupport/Json.h"

namespace KestruneCore {

// The messages exchanged with the web service. Requests are only written, replies only read.
// Writers put members in ascending key order, compact, and leave absent optionals out (never
// null); a number that is not finite is left out too. Readers are strict: a missing required
// key, a null, a value of another kind or an unknown enumeration value fails the whole reply.

enum class BugSeverity { crash, broken, annoying, cosmetic };
enum class BugStatus { new_, investigating, fixed, wont_fix, duplicate };
enum class FeatureStatus { open, planned, shipped, declined };

inline constexpr std::array<BugSeverity, 4> kAllBugSeverities = {
    BugSeverity::crash, BugSeverity::broken, BugSeverity::annoying, BugSeverity::cosmetic};
inline constexpr std::array<BugStatus, 5> kAllBugStatuses = {
    BugStatus::new_, BugStatus::investigating, BugStatus::fixed, BugStatus::wont_fix, BugStatus::duplicate};
inline constexpr std::array<FeatureStatus, 4> kAllFeatureStatuses = {
    FeatureStatus::open, FeatureStatus::planned, FeatureStatus::shipped, FeatureStatus::declined};

// The wire value ("wont_fix"), the text for the user ("Won't fix"), and the exact reverse.
std::string toString(BugSeverity v);
std::string toString(BugStatus v);
std::string toString(FeatureStatus v);
std::string displayName(BugSeverity v);
std::string displayName(BugStatus v);
std::string displayName(FeatureStatus v);
std::optional<BugSeverity> bugSeverityFromString(std::string_view raw);
std::optional<BugStatus> bugStatusFromString(std::string_view raw);
std::optional<FeatureStatus> featureStatusFromString(std::string_view raw);

// A reply that does not read; the message names the member at fault.
class TelemetryDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- Requests -------------------------------------------------------------------------------

struct RegisterRequest {
    std::string install_id{};
    std::string app_version{};
    std::string os_version{};
    std::optional<std::string> locale{};
    bool telemetry_opted_in = true;
};

struct HeartbeatRequest {
    std::string app_version{};
    std::string os_version{};
};

struct TelemetryScanEvent {
    std::string fingerprint_b64{};
    std::string scanned_at{};
    std::optional<std::string> title{};
    std::optional<std::string> artist{};
    std::optional<std::string> album{};
    std::optional<std::int64_t> duration_seconds{};
    std::optional<double> bpm{};
    std::optional<std::string> key{};
    std::optional<std::string> codec{};
    std::optional<std::int64_t> sample_rate{};
    std::optional<std::int64_t> bit_depth{};
    std::optional<std::int64_t> channel_count{};
    std::optional<double> lufs_integrated{};
    std::optional<double> true_peak_db{};
    std::optional<std::string> quality_grade{};
    std::optional<std::string> container_kind{};
    std::optional<bool> is_transcode{};
    std::optional<std::string> transcode_reason{};
    std::optional<std::map<std::string, std::string>> compatibility{};

    bool operator==(const TelemetryScanEvent&) const = default;
};

struct ScanBatchRequest {
    std::string install_id{};
    std::vector<TelemetryScanEvent> scans{};
};

struct LogAttachment {
    std::string filename{};
    std::string content{};

    bool operator==(const LogAttachment&) const = default;
};

struct SubmitBugRequest {
    std::optional<std::string> install_id{};
    std::string app_version{};
    std::string os_version{};
    BugSeverity severity = BugSeverity::broken;
    std::string title{};
    std::string body{};
    std::optional<std::string> reply_email{};
    std::optional<std::string> diagnostic_log{};
    std::optional<std::vector<LogAttachment>> log_attachments{};
};

struct SubmitFeatureRequest {
    std::optional<std::string> install_id{};
    std::string title{};
    std::string body{};
    std::optional<std::string> reply_email{};
};

KestruneSupport::Json toJson(const RegisterRequest& r);
KestruneSupport::Json toJson(const HeartbeatRequest& r);
KestruneSupport::Json toJson(const LogAttachment& a);
KestruneSupport::Json toJson(const SubmitBugRequest& r);
KestruneSupport::Json toJson(const SubmitFeatureRequest& r);

// The compact text of a message with its members in ascending key order. Text that is not
// valid UTF-8 is written with replacement characters rather than failing the request.
template <class Message> std::string encodeMessage(const Message& m) {
    return toJson(m).dump(-1, ' ', false, KestruneSupport::Json::error_handler_t::replace);
}
// Scan batches are the bulk of the traffic: written directly, in the same form, without
// building a tree first.
std::string encodeMessage(const TelemetryScanEvent& e);
std::string encodeMessage(const ScanBatchRequest& r);

// --- Replies --------------------------------------------------------------------------------

struct RegisterResponse {
    std::string install_id{};
    std::string server_time{};
    std::string telemetry_endpoint{};
    std::int64_t max_batch_size = 0;
};

struct HeartbeatResponse {
    std::optional<bool> ok{};
};

struct ScanBatchResponse {
    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
};

struct SubmitBugResponse {
    std::string id{};
};

struct SubmitFeatureResponse {
    std::string id{};
    std::int64_t vote_count = 0;
};

struct BugReportSummary {
    std::string id{};
    std::string title{};
    std::string body{};
    BugSeverity severity = BugSeverity::broken;
    BugStatus status = BugStatus::new_;
    std::string created_at{};

    bool operator==(const BugReportSummary&) const = default;
};

struct FeatureRequestSummary {
    std::string id{};
    std::string title{};
    std::string body{};
    std::int64_t vote_count = 0;
    FeatureStatus status = FeatureStatus::open;
    std::string created_at{};

    bool operator==(const FeatureRequestSummary&) const = default;
};

struct PaginationMeta {
    std::int64_t current_page = 0;
    std::int64_t last_page = 0;
    std::int64_t per_page = 0;
    std::int64_t total = 0;

    bool operator==(const PaginationMeta&) const = default;
};

template <class Item> struct PaginatedResponse {
    std::vector<Item> data{};
    PaginationMeta meta{};
};

// Readers: each throws TelemetryDecodingError.
void readReply(const KestruneSupport::Json& j, RegisterResponse& out);
void readReply(const KestruneSupport::Json& j, HeartbeatResponse& out);
void readReply(const KestruneSupport::Json& j, ScanBatchResponse& out);
void readReply(const KestruneSupport::Json& j, SubmitBugResponse& out);
void readReply(const KestruneSupport::Json& j, SubmitFeatureResponse& out);
void readReply(const KestruneSupport::Json& j, BugReportSummary& out);
void readReply(const KestruneSupport::Json& j, FeatureRequestSummary& out);
void readReply(const KestruneSupport::Json& j, PaginationMeta& out);

void readReply(const KestruneSupport::Json& j, PaginatedResponse<BugReportSummary>& out);
void readReply(const KestruneSupport::Json& j, PaginatedResponse<FeatureRequestSummary>& out);

// Parses a reply body and reads it as the given type; throws TelemetryDecodingError.
template <class Reply> Reply decodeReply(std::string_view body) {
    KestruneSupport::Json j = KestruneSupport::Json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded())
        throw TelemetryDecodingError("the reply is not valid JSON");
    Reply out{};
    readReply(j, out);
    return out;
}

} // namespace KestruneCore
