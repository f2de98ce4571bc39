#include "KestruneCore/Services/Telemetry/TelemetryDTOs.h"

#include <cmath>

#include <fmt/format.h>

namespace KestruneCore {

namespace {

template <class E> struct EnumRow {
    E value;
    const char* raw;
    const char* display;
};

constexpr EnumRow<BugSeverity> kSeverityRows[] = {
    {BugSeverity::crash, "crash", "Crash"},
    {BugSeverity::broken, "broken", "Broken"},
    {BugSeverity::annoying, "annoying", "Annoying"},
    {BugSeverity::cosmetic, "cosmetic", "Cosmetic"},
};
constexpr EnumRow<BugStatus> kBugStatusRows[] = {
    {BugStatus::new_, "new", "New"},
    {BugStatus::investigating, "investigating", "Investigating"},
    {BugStatus::fixed, "fixed", "Fixed"},
    {BugStatus::wont_fix, "wont_fix", "Won't fix"},
    {BugStatus::duplicate, "duplicate", "Duplicate"},
};
constexpr EnumRow<FeatureStatus> kFeatureStatusRows[] = {
    {FeatureStatus::open, "open", "Open"},
    {FeatureStatus::planned, "planned", "Planned"},
    {FeatureStatus::shipped, "shipped", "Shipped"},
    {FeatureStatus::declined, "declined", "Declined"},
};

template <class Rows, class E> const auto& rowOf(const Rows& rows, E v) {
    for (const auto& r : rows)
        if (r.value == v)
            return r;
    return rows[0];
}

template <class E, class Rows> std::optional<E> fromRaw(const Rows& rows, std::string_view raw) {
    for (const auto& r : rows)
        if (raw == r.raw)
            return r.value;
    return std::nullopt;
}

// --- writing ---

void put(Json& j, const char* key, const std::string& v) {
    j[key] = v;
}
void put(Json& j, const char* key, const std::optional<std::string>& v) {
    if (v)
        j[key] = *v;
}
void put(Json& j, const char* key, const std::optional<std::int64_t>& v) {
    if (v)
        j[key] = *v;
}
void put(Json& j, const char* key, const std::optional<double>& v) {
    // A number that is not finite has no JSON form; the field is left out.
    if (v && std::isfinite(*v))
        j[key] = *v;
}
void put(Json& j, const char* key, const std::optional<bool>& v) {
    if (v)
        j[key] = *v;
}

// --- reading ---

const Json& required(const Json& obj, const char* key) {
    if (!obj.is_object())
        throw TelemetryDecodingError("expected an object");
    auto it = obj.find(key);
    if (it == obj.end())
        throw TelemetryDecodingError(fmt::format("key \"{}\" not found", key));
    if (it->is_null())
        throw TelemetryDecodingError(fmt::format("\"{}\" is null", key));
    return *it;
}

std::string readString(const Json& obj, const char* key) {
    const Json& v = required(obj, key);
    if (!v.is_string())
        throw TelemetryDecodingError(fmt::format("\"{}\" is not a string", key));
    return v.get<std::string>();
}

std::int64_t readInteger(const Json& obj, const char* key) {
    const Json& v = required(obj, key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            throw TelemetryDecodingError(fmt::format("\"{}\" is out of range", key));
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer())
        throw TelemetryDecodingError(fmt::format("\"{}\" is not an integer", key));
    return v.get<std::int64_t>();
}

template <class E, class Rows> E readEnum(const Json& obj, const char* key, const Rows& rows) {
    const std::string raw = readString(obj, key);
    if (auto e = fromRaw<E>(rows, raw))
        return *e;
    throw TelemetryDecodingError(fmt::format("\"{}\" has the unknown value \"{}\"", key, raw));
}

template <class Item> void readPage(const Json& j, PaginatedResponse<Item>& out) {
    const Json& data = required(j, "data");
    if (!data.is_array())
        throw TelemetryDecodingError("\"data\" is not an array");
    out.data.clear();
    out.data.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        Item item{};
        try {
            readReply(data[i], item);
        } catch (const TelemetryDecodingError& e) {
            throw TelemetryDecodingError(fmt::format("data[{}]: {}", i, e.what()));
        }
        out.data.push_back(std::move(item));
    }
    const Json& meta = required(j, "meta");
    try {
        readReply(meta, out.meta);
    } catch (const TelemetryDecodingError& e) {
        throw TelemetryDecodingError(fmt::format("meta: {}", e.what()));
    }
}

} // namespace

std::string toString(BugSeverity v) {
    return rowOf(kSeverityRows, v).raw;
}
std::string toString(BugStatus v) {
    return rowOf(kBugStatusRows, v).raw;
}
std::string toString(FeatureStatus v) {
    return rowOf(kFeatureStatusRows, v).raw;
}
std::string displayName(BugSeverity v) {
    return rowOf(kSeverityRows, v).display;
}
std::string displayName(BugStatus v) {
    return rowOf(kBugStatusRows, v).display;
}
std::string displayName(FeatureStatus v) {
    return rowOf(kFeatureStatusRows, v).display;
}
std::optional<BugSeverity> bugSeverityFromString(std::string_view raw) {
    return fromRaw<BugSeverity>(kSeverityRows, raw);
}
std::optional<BugStatus> bugStatusFromString(std::string_view raw) {
    return fromRaw<BugStatus>(kBugStatusRows, raw);
}
std::optional<FeatureStatus> featureStatusFromString(std::string_view raw) {
    return fromRaw<FeatureStatus>(kFeatureStatusRows, raw);
}

Json toJson(const RegisterRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    put(j, "locale", r.locale);
    j["telemetry_opted_in"] = r.telemetry_opted_in;
    return j;
}

Json toJson(const HeartbeatRequest& r) {
    Json j = Json::object();
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    return j;
}

Json toJson(const TelemetryScanEvent& e) {
    Json j = Json::object();
    put(j, "fingerprint_b64", e.fingerprint_b64);
    put(j, "scanned_at", e.scanned_at);
    put(j, "title", e.title);
    put(j, "artist", e.artist);
    put(j, "album", e.album);
    put(j, "duration_seconds", e.duration_seconds);
    put(j, "bpm", e.bpm);
    put(j, "key", e.key);
    put(j, "codec", e.codec);
    put(j, "sample_rate", e.sample_rate);
    put(j, "bit_depth", e.bit_depth);
    put(j, "channel_count", e.channel_count);
    put(j, "lufs_integrated", e.lufs_integrated);
    put(j, "true_peak_db", e.true_peak_db);
    put(j, "quality_grade", e.quality_grade);
    put(j, "container_kind", e.container_kind);
    put(j, "is_transcode", e.is_transcode);
    put(j, "transcode_reason", e.transcode_reason);
    if (e.compatibility)
        j["compatibility"] = *e.compatibility;
    return j;
}

Json toJson(const ScanBatchRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    Json scans = Json::array();
    scans.get_ref<Json::array_t&>().reserve(r.scans.size());
    for (const auto& e : r.scans)
        scans.push_back(toJson(e));
    j["scans"] = std::move(scans);
    return j;
}

Json toJson(const LogAttachment& a) {
    Json j = Json::object();
    put(j, "filename", a.filename);
    put(j, "content", a.content);
    return j;
}

Json toJson(const SubmitBugRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "app_version", r.app_version);
    put(j, "os_version", r.os_version);
    j["severity"] = toString(r.severity);
    put(j, "title", r.title);
    put(j, "body", r.body);
    put(j, "reply_email", r.reply_email);
    put(j, "diagnostic_log", r.diagnostic_log);
    if (r.log_attachments) {
        Json list = Json::array();
        for (const auto& a : *r.log_attachments)
            list.push_back(toJson(a));
        j["log_attachments"] = std::move(list);
    }
    return j;
}

Json toJson(const SubmitFeatureRequest& r) {
    Json j = Json::object();
    put(j, "install_id", r.install_id);
    put(j, "title", r.title);
    put(j, "body", r.body);
    put(j, "reply_email", r.reply_email);
    return j;
}

void readReply(const Json& j, RegisterResponse& out) {
    out.install_id = readString(j, "install_id");
    out.server_time = readString(j, "server_time");
    out.telemetry_endpoint = readString(j, "telemetry_endpoint");
    out.max_batch_size = readInteger(j, "max_batch_size");
}

void readReply(const Json& j, HeartbeatResponse& out) {
    if (!j.is_object())
        throw TelemetryDecodingError("expected an object");
    out.ok.reset();
    auto it = j.find("ok");
    if (it == j.end() || it->is_null())
        return;
    if (!it->is_boolean())
        throw TelemetryDecodingError("\"ok\" is not a boolean");
    out.ok = it->get<bool>();
}

void readReply(const Json& j, ScanBatchResponse& out) {
    out.accepted = readInteger(j, "accepted");
    out.rejected = readInteger(j, "rejected");
}

void readReply(const Json& j, SubmitBugResponse& out) {
    out.id = readString(j, "id");
}

void readReply(const Json& j, SubmitFeatureResponse& out) {
    out.id = readString(j, "id");
    out.vote_count = readInteger(j, "vote_count");
}

void readReply(const Json& j, BugReportSummary& out) {
    out.id = readString(j, "id");
    out.title = readString(j, "title");
    out.body = readString(j, "body");
    out.severity = readEnum<BugSeverity>(j, "severity", kSeverityRows);
    out.status = readEnum<BugStatus>(j, "status", kBugStatusRows);
    out.created_at = readString(j, "created_at");
}

void readReply(const Json& j, FeatureRequestSummary& out) {
    out.id = readString(j, "id");
    out.title = readString(j, "title");
    out.body = readString(j, "body");
    out.vote_count = readInteger(j, "vote_count");
    out.status = readEnum<FeatureStatus>(j, "status", kFeatureStatusRows);
    out.created_at = readString(j, "created_at");
}

void readReply(const Json& j, PaginationMeta& out) {
    out.current_page = readInteger(j, "current_page");
    out.last_page = readInteger(j, "last_page");
    out.per_page = readInteger(j, "per_page");
    out.total = readInteger(j, "total");
}

void readReply(const Json& j, PaginatedResponse<BugReportSummary>& out) {
    readPage(j, out);
}

void readReply(const Json& j, PaginatedResponse<FeatureRequestSummary>& out) {
    readPage(j, out);
}

} // namespace KestruneCore
